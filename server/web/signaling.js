// The signaling conversation as the page speaks it: the URL of the server's WebSocket, the
// "join" message, and the server's messages read with the same value rules as the desktop
// client (ids are non-negative integers taken modulo 2^32; 0 is no peer).

// A page participant's audio travels over its signaling WebSocket, not UDP.
export const browser_transport = 'ws';

// The WebSocket URL on the host that served the page: wss:// under https, ws:// otherwise.
export function signaling_url(location) {
  return `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws`;
}

// The "join" text: compact JSON with the members in ascending order of their keys.
export function join_message(room, name) {
  return JSON.stringify({ name, room, transport: browser_transport, type: 'join' });
}

function integer_member(object, key) {
  const value = object[key];
  return Number.isSafeInteger(value) && value >= 0 ? value : null;
}

function peer_id(object) {
  const value = integer_member(object, 'id');
  return value === null ? 0 : value % 4294967296;
}

// {id, name, transport} of a peer descriptor, or null when it names no peer.
export function parse_descriptor(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const id = peer_id(value);
  if (id === 0) return null;
  return {
    id,
    name: typeof value.name === 'string' ? value.name : '?',
    transport: typeof value.transport === 'string' ? value.transport : 'udp',
  };
}

// Whether a descriptor's transport marks a desktop client.
export function is_desktop(transport) {
  return transport === 'udp';
}

// One text frame from the server: {type: "joined", id, peers}, {type: "peer-joined", peer} or
// {type: "peer-left", id}. Null for broken JSON, anything not an object with a string "type",
// and every other type ("peer-endpoint" means nothing to a page, which has no UDP).
export function parse_server_message(text) {
  let message;
  try {
    message = JSON.parse(text);
  } catch {
    return null;
  }
  if (message === null || typeof message !== 'object' || Array.isArray(message)) return null;
  switch (message.type) {
    case 'joined': {
      const peers = Array.isArray(message.peers) ? message.peers.map(parse_descriptor).filter(Boolean) : [];
      return { type: 'joined', id: peer_id(message), peers };
    }
    case 'peer-joined': {
      const peer = parse_descriptor(message.peer);
      return peer ? { type: 'peer-joined', peer } : null;
    }
    case 'peer-left':
      return { type: 'peer-left', id: peer_id(message) };
    default:
      return null;
  }
}
