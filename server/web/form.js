// The connection form's rules and the invite link, as the desktop client has them.

// "room-" and six digits, for a form that names no room.
export function generated_room_name(random = Math.random) {
  return `room-${String(Math.floor(random() * 1000000)).padStart(6, '0')}`;
}

// The room and name that Join uses: both trimmed; a blank room becomes a generated one and a
// blank name "anonymous".
export function join_fields(room, name, random = Math.random) {
  const trimmed_room = room.trim();
  const trimmed_name = name.trim();
  return {
    room: trimmed_room === '' ? generated_room_name(random) : trimmed_room,
    name: trimmed_name === '' ? 'anonymous' : trimmed_name,
  };
}

// The room as the invite link's query value: space, "#", "%", "&", "+", "/" and "?" are
// percent-encoded in upper-case hex; everything else, non-ASCII included, stays as it is.
export function encode_room(room) {
  return room.replace(/[ #%&+/?]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0')}`);
}

// The page's own address with the room: origin (such as "https://example.org") + "/app.html?room=".
export function invite_link(origin, room) {
  return `${origin}/app.html?room=${encode_room(room.trim())}`;
}

// Whether other devices cannot open the link because it points at this machine.
export function is_local_link(link) {
  return link.includes('127.0.0.1') || link.includes('localhost');
}
