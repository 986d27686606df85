import { test } from 'node:test';
import assert from 'node:assert/strict';

import { is_desktop, join_message, parse_server_message, signaling_url } from '../signaling.js';
import { detect_language, fill_placeholders, text } from '../texts.js';
import { encode_room, invite_link, is_local_link, join_fields } from '../form.js';

test('the join message is compact with its keys in ascending order and transport "ws"', () => {
  assert.equal(join_message('band practice', 'ゆき'),
               '{"name":"ゆき","room":"band practice","transport":"ws","type":"join"}');
});

test('the signaling URL follows the page: wss under https', () => {
  assert.equal(signaling_url({ protocol: 'http:', host: '127.0.0.1:5210' }), 'ws://127.0.0.1:5210/ws');
  assert.equal(signaling_url({ protocol: 'https:', host: 'example.org' }), 'wss://example.org/ws');
});

test('server messages are read with the desktop client value rules', () => {
  const cases = [
    {
      what: 'joined with peers, one without name or transport, one with id 0',
      text: '{"type":"joined","id":4,"token":"9","udpPort":7001,"peers":[{"id":1,"name":"a","transport":"udp"},{"id":2},{"id":0,"name":"x"}]}',
      message: { type: 'joined', id: 4, peers: [{ id: 1, name: 'a', transport: 'udp' }, { id: 2, name: '?', transport: 'udp' }] },
    },
    { what: 'joined with peers not an array', text: '{"type":"joined","id":4,"peers":{}}', message: { type: 'joined', id: 4, peers: [] } },
    { what: 'id above 2^32 wraps', text: '{"type":"peer-left","id":4294967297}', message: { type: 'peer-left', id: 1 } },
    { what: 'negative id is no id', text: '{"type":"peer-left","id":-3}', message: { type: 'peer-left', id: 0 } },
    { what: 'fraction is no id', text: '{"type":"peer-left","id":2.5}', message: { type: 'peer-left', id: 0 } },
    {
      what: 'peer-joined',
      text: '{"type":"peer-joined","peer":{"id":7,"name":"w","transport":"ws"}}',
      message: { type: 'peer-joined', peer: { id: 7, name: 'w', transport: 'ws' } },
    },
    { what: 'peer-joined without a peer', text: '{"type":"peer-joined","peer":5}', message: null },
    { what: 'peer-endpoint means nothing here', text: '{"type":"peer-endpoint","id":1,"addr":"1.2.3.4","port":5}', message: null },
    { what: 'array', text: '[1,2]', message: null },
    { what: 'bare string', text: '"joined"', message: null },
    { what: 'broken JSON', text: '{"type":', message: null },
    { what: 'type in other case', text: '{"type":"Joined","id":1}', message: null },
  ];
  for (const c of cases) assert.deepEqual(parse_server_message(c.text), c.message, c.what);
  assert.equal(is_desktop('udp'), true);
  for (const transport of ['UDP', '', 'ws']) assert.equal(is_desktop(transport), false, transport);
});

test('the language follows the first preferred tag', () => {
  const cases = [
    [['ja-JP'], 'ja'], [['JA'], 'ja'], [['ja_JP'], 'ja'], [['ko-KR', 'ja'], 'ko'],
    [['en-US'], 'en'], [['zh-CN', 'ja'], 'en'], [['jpn'], 'en'], [[], 'en'], [undefined, 'en'],
  ];
  for (const [tags, language] of cases) assert.equal(detect_language(tags), language, String(tags));
});

test('texts come in three languages and placeholders are filled once, left to right', () => {
  const cases = [
    ['ja', '(3人)'], ['en', '(3)'], ['ko', '(3명)'],
  ];
  for (const [language, expected] of cases) {
    assert.equal(fill_placeholders(text(language, 'participant_count'), [['n', 3]]), expected);
  }
  assert.equal(fill_placeholders(text('en', 'start_failed'), [['err', 'x {err}']]), 'Could not start: x {err}');
  assert.equal(fill_placeholders('a {b}', []), 'a {b}');
  assert.equal(
    fill_placeholders(text('en', 'peer_buffer_line'), [['buf', '7.5'], ['target', '10.0'], ['conceal', 0], ['under', 2]]),
    'buffer 7.5ms / target 10.0ms · concealed 0 · dropouts 2');
});

test('join trims the fields, generates a room for a blank one and names a blank name anonymous', () => {
  const cases = [
    { room: '  jam  ', name: ' ken ', joined: { room: 'jam', name: 'ken' } },
    { room: '   ', name: '', joined: { room: 'room-012345', name: 'anonymous' } },
    { room: 'a b', name: 'x y', joined: { room: 'a b', name: 'x y' } },
  ];
  for (const c of cases) assert.deepEqual(join_fields(c.room, c.name, () => 0.012345), c.joined);
});

test('the invite link encodes only the characters that would break the query', () => {
  const cases = [
    ['band practice', 'band%20practice'], ['a#b?c', 'a%23b%3Fc'], ['50%&+/', '50%25%26%2B%2F'], ['練習', '練習'],
  ];
  for (const [room, encoded] of cases) assert.equal(encode_room(room), encoded);
  const link = invite_link('https://example.org', ' band practice ');
  assert.equal(link, 'https://example.org/app.html?room=band%20practice');
  assert.equal(is_local_link(link), false);
  assert.equal(is_local_link(invite_link('http://127.0.0.1:5210', 'x')), true);
  assert.equal(is_local_link(invite_link('http://localhost:5210', 'x')), true);
});
