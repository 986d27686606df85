// The page: the connection form, then the session screen with the user's own controls, one
// card per participant and the log. The screen is redrawn from the session's figures ten
// times a second; the audio itself runs in the worklets.

import { Session } from './session.js';
import { detect_language, fill_placeholders, language_names, languages, text } from './texts.js';
import { generated_room_name, invite_link, is_local_link, join_fields } from './form.js';
import { is_desktop } from './signaling.js';

const refresh_ms = 100;
const copied_note_ms = 2000;

const element = (id) => document.getElementById(id);

// What the screens show; `session` is present exactly while the session screen is.
const app = {
  language: detect_language(navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language]),
  session: null,
  confirm_leave: false,
  copied_at: null,
  start_error: null,
  peer_cards: new Map(),
};
// Lets an automated test reach the running session.
window.ondara = app;

const t = (key, pairs = []) => fill_placeholders(text(app.language, key), pairs);

function apply_texts() {
  document.documentElement.lang = app.language;
  for (const node of document.querySelectorAll('[data-text]')) node.textContent = t(node.dataset.text);
  element('server-line').textContent = t('server_line', [['addr', window.location.host]]);
  const error = element('start-error');
  error.hidden = app.start_error === null;
  if (app.start_error !== null) error.textContent = t('start_failed', [['err', app.start_error]]);
  element('mute').title = t('mute_hint');
}

function set_up_connection_form() {
  const select = element('language');
  for (const language of languages) select.add(new Option(language_names[language], language));
  select.value = app.language;
  select.addEventListener('change', () => {
    app.language = select.value;
    apply_texts();
  });
  const room = new URLSearchParams(window.location.search).get('room');
  element('room').value = room === null ? generated_room_name() : room;
  element('join-form').addEventListener('submit', (event) => {
    event.preventDefault();
    join();
  });
}

async function join() {
  const button = element('join');
  button.disabled = true;
  const fields = join_fields(element('room').value, element('name').value);
  const session = new Session({ ...fields, pcm16: element('pcm16').checked });
  try {
    await session.start();
  } catch (error) {
    app.start_error = error.message || String(error);
    apply_texts();
    button.disabled = false;
    return;
  }
  button.disabled = false;
  app.session = session;
  app.start_error = null;
  app.confirm_leave = false;
  app.copied_at = null;
  window.history.replaceState(null, '', invite_link('', fields.room));
  element('connection-screen').hidden = true;
  element('session-screen').hidden = false;
  apply_texts();
  draw_session();
}

function leave() {
  app.session.leave();
  app.session = null;
  app.confirm_leave = false;
  for (const card of app.peer_cards.values()) card.root.remove();
  app.peer_cards.clear();
  element('session-screen').hidden = true;
  element('connection-screen').hidden = false;
  apply_texts();
}

function set_up_session_screen() {
  element('leave').addEventListener('click', () => {
    app.confirm_leave = true;
    draw_session();
  });
  element('cancel-leave').addEventListener('click', () => {
    app.confirm_leave = false;
    draw_session();
  });
  element('leave-now').addEventListener('click', leave);
  element('invite').addEventListener('click', () => {
    // The note shows when the button is clicked, whether or not the clipboard confirms.
    if (navigator.clipboard) navigator.clipboard.writeText(current_link()).catch(() => {});
    app.copied_at = performance.now();
    draw_session();
  });
  const send_level = element('send-level');
  send_level.addEventListener('input', () => {
    app.session.set_send_level(Math.trunc(Number(send_level.value) * 10));
    element('send-level-value').textContent = `${send_level.value}%`;
  });
  element('mute').addEventListener('click', () => {
    app.session.set_muted(!app.session.muted);
    draw_session();
  });
}

function current_link() {
  return invite_link(window.location.origin, app.session.room);
}

function make_peer_card(id) {
  const root = document.createElement('div');
  root.className = 'card peer';
  root.innerHTML = `
    <div class="peer-row"><strong class="name"></strong><span class="note id"></span>
      <span class="badge kind"></span><span class="badge relay">RELAY</span><span class="note rtt"></span></div>
    <meter class="level" min="0" max="1" value="0"></meter>
    <div class="slider"><input class="volume" type="range" min="0" max="200" step="1" value="100"><output>100%</output></div>
    <p class="note stats"></p>`;
  const volume = root.querySelector('.volume');
  const shown = root.querySelector('output');
  volume.addEventListener('input', () => {
    app.session.set_volume(id, Math.trunc(Number(volume.value) * 10));
    shown.textContent = `${volume.value}%`;
  });
  return { root, field: (selector) => root.querySelector(selector) };
}

function draw_peer(card, peer) {
  card.field('.name').textContent = peer.name;
  card.field('.id').textContent = `#${peer.id}`;
  const kind = card.field('.kind');
  kind.textContent = t(is_desktop(peer.transport) ? 'kind_app' : 'kind_browser');
  kind.className = `badge kind ${is_desktop(peer.transport) ? 'app' : 'browser'}`;
  card.field('.rtt').textContent = `rtt ${(peer.rtt_us / 1000).toFixed(1)}ms`;
  card.field('.level').value = Math.min(1, Math.max(0, peer.level));
  card.field('.stats').textContent = t('peer_buffer_line', [
    ['buf', (peer.held * 2.5).toFixed(1)],
    ['target', (peer.target * 2.5).toFixed(1)],
    ['conceal', peer.concealed],
    ['under', peer.underruns],
  ]);
}

function draw_peers(session) {
  const peers = [...session.peers.values()].sort((a, b) => a.id - b.id);
  for (const [id, card] of app.peer_cards) {
    if (!session.peers.has(id)) {
      card.root.remove();
      app.peer_cards.delete(id);
    }
  }
  const list = element('peers');
  for (const peer of peers) {
    let card = app.peer_cards.get(peer.id);
    if (!card) {
      card = make_peer_card(peer.id);
      app.peer_cards.set(peer.id, card);
    }
    draw_peer(card, peer);
    list.appendChild(card.root);  // appending again keeps the cards in id order
  }
  element('participant-count').textContent = t('participant_count', [['n', peers.length]]);
  element('waiting').hidden = peers.length > 0;
}

function draw_session() {
  const session = app.session;
  if (!session) return;
  element('room-heading').textContent = t('room_heading', [['room', session.room]]);
  element('invite').hidden = app.confirm_leave;
  element('leave').hidden = app.confirm_leave;
  element('cancel-leave').hidden = !app.confirm_leave;
  element('leave-now').hidden = !app.confirm_leave;
  const link = current_link();
  element('invite-text').textContent = link;
  element('copied').hidden = app.copied_at === null || performance.now() - app.copied_at >= copied_note_ms;
  element('local-warning').hidden = !is_local_link(link);
  element('you-name').textContent = session.name;
  const status = element('status');
  status.textContent = t(session.joined ? 'connected_status' : 'connecting_status');
  status.className = `status ${session.joined ? 'connected' : 'connecting'}`;
  element('mic-meter').value = Math.min(1, Math.max(0, session.mic_level));
  const mute = element('mute');
  mute.textContent = t(session.muted ? 'muted_on' : 'mute_off');
  mute.className = session.muted ? 'on-danger' : '';
  draw_peers(session);
  const log = element('log');
  const log_text = session.log.join('\n');
  if (log.textContent !== log_text) log.textContent = log_text;
}

set_up_connection_form();
set_up_session_screen();
apply_texts();
setInterval(draw_session, refresh_ms);
