// Every text the page shows in the reader's language, worded as the desktop client words the
// same things. The language comes from the browser's preferred language and can be changed on
// the connection form.

export const languages = Object.freeze(['ja', 'en', 'ko']);

// Each language's name as the language list shows it, in that language itself.
export const language_names = Object.freeze({ ja: '日本語', en: 'English', ko: '한국어' });

const table = {
  app_title: ['超低遅延ミュージックセッション', 'Ultra-low-latency music sessions', '초저지연 음악 세션'],
  connection_title: ['接続情報', 'Connection', '접속 정보'],
  room_label: ['ルーム', 'Room', '룸'],
  name_label: ['名前', 'Name', '이름'],
  server_line: ['接続先: {addr}', 'Server: {addr}', '접속 서버: {addr}'],
  pcm16_option: ['無圧縮 PCM16(LAN / 最高音質)', 'Uncompressed PCM16 (LAN / best quality)', '무압축 PCM16 (LAN / 최고 음질)'],
  join_button: ['参加する', 'Join', '참가하기'],
  headphones_note: ['🎧 ヘッドフォン必須(エコーキャンセルなし)', '🎧 Headphones required (no echo cancellation)',
                    '🎧 헤드폰 필수 (에코 캔슬 없음)'],
  start_failed: ['開始できません: {err}', 'Could not start: {err}', '시작할 수 없습니다: {err}'],
  room_heading: ['ルーム: {room}', 'Room: {room}', '룸: {room}'],
  leave_button: ['退出', 'Leave', '나가기'],
  leave_confirm: ['本当に退出する', 'Leave now', '정말 나가기'],
  cancel_button: ['キャンセル', 'Cancel', '취소'],
  invite_link: ['🔗 招待リンク', '🔗 Invite link', '🔗 초대 링크'],
  copied_note: ['✓ コピーしました', '✓ Copied', '✓ 복사했습니다'],
  local_link_warning: ['⚠ このURLは他の端末から開けません(ローカルサーバー向けの開発ビルドです)',
                       '⚠ This URL cannot be opened from another device (development build pointing at a local server)',
                       '⚠ 이 URL은 다른 기기에서 열 수 없습니다 (로컬 서버용 개발 빌드입니다)'],
  you_label: ['自分', 'You', '나'],
  connected_status: ['● 接続中', '● Connected', '● 연결됨'],
  connecting_status: ['○ 接続待ち…', '○ Connecting…', '○ 연결 대기 중…'],
  mic_label: ['マイク', 'Mic', '마이크'],
  send_level_label: ['送出音量', 'Send level', '송출 음량'],
  muted_on: ['🔇 ミュート中', '🔇 Muted', '🔇 음소거 중'],
  mute_off: ['🔊 ミュート', '🔊 Mute', '🔊 음소거'],
  mute_hint: ['聞こえる音を全てミュート(自分の音は送信され続けます)',
              'Mute everything you hear (your own audio keeps being sent)',
              '들리는 소리를 모두 음소거합니다 (내 소리는 계속 전송됩니다)'],
  participants_title: ['参加者', 'Participants', '참가자'],
  participant_count: ['({n}人)', '({n})', '({n}명)'],
  waiting_for_others: ['メンバーの参加を待っています…', 'Waiting for others to join…', '다른 참가자를 기다리는 중…'],
  invite_hint: ['「招待リンク」から仲間を呼びましょう', 'Use “Invite link” to bring your bandmates in',
                '“초대 링크”로 동료를 불러보세요'],
  kind_app: ['アプリ', 'App', '앱'],
  kind_browser: ['ブラウザ', 'Browser', '브라우저'],
  peer_buffer_line: ['バッファ {buf}ms / 目標 {target}ms · 補完 {conceal} · 途切れ {under}',
                     'buffer {buf}ms / target {target}ms · concealed {conceal} · dropouts {under}',
                     '버퍼 {buf}ms / 목표 {target}ms · 보정 {conceal} · 끊김 {under}'],
  stats_help: [
    '表示の見方 — rtt: 相手との往復遅延 / バッファ・目標: 受信バッファの現在量と目標値(回線に合わせ2.5ms刻みで自動調整) / 補完: 失われた音を補修した回数 / 途切れ: 音が止まって溜め直した回数(どちらも増え続ける場合は回線が不安定。有線LAN推奨)',
    'How to read this — rtt: round-trip delay to that peer / buffer & target: current and target fill of the receive buffer (auto-adjusted in 2.5 ms steps to suit the link) / concealed: how often lost audio was patched over / dropouts: how often audio stalled and the buffer had to refill (if either keeps climbing the link is unstable — wired Ethernet recommended)',
    '표시 보는 법 — rtt: 상대와의 왕복 지연 / 버퍼·목표: 수신 버퍼의 현재량과 목표값(회선에 맞춰 2.5ms 단위로 자동 조정) / 보정: 손실된 소리를 복구한 횟수 / 끊김: 소리가 멈춰 버퍼를 다시 채운 횟수(둘 다 계속 늘어나면 회선이 불안정합니다. 유선 LAN 권장)',
  ],
  log_title: ['ログ', 'Log', '로그'],
};

// The text for `key` in `language` ("ja", "en" or "ko").
export function text(language, key) {
  const entry = table[key];
  if (!entry) throw new RangeError(`no text ${key}`);
  return entry[Math.max(0, languages.indexOf(language))];
}

// Replaces, pair by pair in order, every "{name}" by its value, verbatim. Occurrences are found
// left to right without overlap, so a value that holds its own placeholder is inserted once.
export function fill_placeholders(template, pairs) {
  let out = template;
  for (const [name, value] of pairs) out = out.split(`{${name}}`).join(String(value));
  return out;
}

// The language for the browser's first preferred language tag: "ja" or "ko" when the tag's
// primary part (before "-" or "_", in any letter case) is exactly that, English otherwise.
export function detect_language(preferred_tags) {
  const first = preferred_tags && preferred_tags.length > 0 ? String(preferred_tags[0]) : '';
  const primary = first.toLowerCase().split(/[-_]/)[0];
  return primary === 'ja' || primary === 'ko' ? primary : 'en';
}
