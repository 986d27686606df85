// The peer packets as the page reads and writes them: one packet per message, byte 0 the type,
// integers little-endian, no padding. Times (Ping, Pong, the relay token) are 64-bit and travel
// as BigInt; every other integer is a Number.

export const packet_type = Object.freeze({
  relay_register: 0x01,
  public_addr: 0x02,
  probe: 0x03,
  probe_ack: 0x04,
  audio: 0x10,
  ping: 0x20,
  pong: 0x21,
  relay_forward: 0x30,
});

export const audio_header_bytes = 12;
export const relay_forward_header_bytes = 5;

// Shortest well-formed packet of each type, type byte included.
const minimum_bytes = new Map([
  [packet_type.relay_register, 9],
  [packet_type.public_addr, 4],
  [packet_type.probe, 5],
  [packet_type.probe_ack, 5],
  [packet_type.audio, audio_header_bytes],
  [packet_type.ping, 13],
  [packet_type.pong, 21],
  [packet_type.relay_forward, relay_forward_header_bytes],
]);

function view_of(bytes) {
  return new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
}

// Reads one received packet (a Uint8Array). Returns null for an empty one, an unknown type or
// one shorter than its type needs; bytes after a fixed-size packet are ignored. Field values
// are not checked. `payload`, `inner` and `address` are views into `bytes`, not copies.
// Packets: {kind: "audio", sender_id, sequence, timestamp, codec, payload},
// {kind: "ping", sender_id, sent_us}, {kind: "pong", sender_id, echoed_us, responder_us},
// {kind: "relay_forward", target_id, inner}, {kind: "relay_register", token},
// {kind: "public_addr", port, address}, {kind: "probe" | "probe_ack", sender_id}.
export function decode_packet(bytes) {
  if (bytes.length === 0) return null;
  const type = bytes[0];
  const minimum = minimum_bytes.get(type);
  if (minimum === undefined || bytes.length < minimum) return null;
  const view = view_of(bytes);
  switch (type) {
    case packet_type.relay_register:
      return { kind: 'relay_register', token: view.getBigUint64(1, true) };
    case packet_type.public_addr: {
      const count = bytes[3];
      if (4 + count > bytes.length) return null;
      return { kind: 'public_addr', port: view.getUint16(1, true), address: bytes.subarray(4, 4 + count) };
    }
    case packet_type.probe:
      return { kind: 'probe', sender_id: view.getUint32(1, true) };
    case packet_type.probe_ack:
      return { kind: 'probe_ack', sender_id: view.getUint32(1, true) };
    case packet_type.audio:
      return {
        kind: 'audio',
        sender_id: view.getUint32(1, true),
        sequence: view.getUint16(5, true),
        timestamp: view.getUint32(7, true),
        codec: bytes[11],
        payload: bytes.subarray(audio_header_bytes),
      };
    case packet_type.ping:
      return { kind: 'ping', sender_id: view.getUint32(1, true), sent_us: view.getBigUint64(5, true) };
    case packet_type.pong:
      return {
        kind: 'pong',
        sender_id: view.getUint32(1, true),
        echoed_us: view.getBigUint64(5, true),
        responder_us: view.getBigUint64(13, true),
      };
    default:
      return { kind: 'relay_forward', target_id: view.getUint32(1, true), inner: bytes.subarray(relay_forward_header_bytes) };
  }
}

function fixed_packet(type, length, write) {
  const bytes = new Uint8Array(length);
  bytes[0] = type;
  write(view_of(bytes), bytes);
  return bytes;
}

// Writes a packet of one of the kinds decode_packet returns; ids, sequence and timestamp are
// taken modulo their field's range. Returns a new Uint8Array.
export function encode_packet(packet) {
  switch (packet.kind) {
    case 'audio':
      return fixed_packet(packet_type.audio, audio_header_bytes + packet.payload.length, (view, bytes) => {
        view.setUint32(1, packet.sender_id >>> 0, true);
        view.setUint16(5, packet.sequence & 0xffff, true);
        view.setUint32(7, packet.timestamp >>> 0, true);
        bytes[11] = packet.codec;
        bytes.set(packet.payload, audio_header_bytes);
      });
    case 'ping':
      return fixed_packet(packet_type.ping, 13, (view) => {
        view.setUint32(1, packet.sender_id >>> 0, true);
        view.setBigUint64(5, BigInt.asUintN(64, packet.sent_us), true);
      });
    case 'pong':
      return fixed_packet(packet_type.pong, 21, (view) => {
        view.setUint32(1, packet.sender_id >>> 0, true);
        view.setBigUint64(5, BigInt.asUintN(64, packet.echoed_us), true);
        view.setBigUint64(13, BigInt.asUintN(64, packet.responder_us), true);
      });
    case 'relay_forward':
      return fixed_packet(packet_type.relay_forward, relay_forward_header_bytes + packet.inner.length, (view, bytes) => {
        view.setUint32(1, packet.target_id >>> 0, true);
        bytes.set(packet.inner, relay_forward_header_bytes);
      });
    case 'relay_register':
      return fixed_packet(packet_type.relay_register, 9, (view) => {
        view.setBigUint64(1, BigInt.asUintN(64, packet.token), true);
      });
    case 'public_addr':
      return fixed_packet(packet_type.public_addr, 4 + packet.address.length, (view, bytes) => {
        view.setUint16(1, packet.port & 0xffff, true);
        bytes[3] = packet.address.length & 0xff;
        bytes.set(packet.address, 4);
      });
    case 'probe':
    case 'probe_ack':
      return fixed_packet(packet_type[packet.kind], 5, (view) => view.setUint32(1, packet.sender_id >>> 0, true));
    default:
      throw new TypeError(`unknown packet kind ${packet.kind}`);
  }
}
