import { test } from 'node:test';
import assert from 'node:assert/strict';

import { decode_packet, encode_packet } from '../packet.js';

const bytes = (...values) => Uint8Array.from(values);
const hex = (array) => Buffer.from(array).toString('hex');

test('datagrams too short for their type, or of an unknown type, decode to nothing', () => {
  const cases = [
    { what: 'empty', data: bytes() },
    { what: 'audio type byte alone', data: bytes(0x10) },
    { what: 'audio one byte short', data: new Uint8Array(11).fill(0x10, 0, 1) },
    { what: 'public addr of 3 bytes', data: bytes(0x02, 0x34, 0x12) },
    { what: 'public addr promising 5 address bytes with 4', data: bytes(0x02, 0x34, 0x12, 5, 192, 0, 2, 7) },
    { what: 'pong one byte short', data: new Uint8Array(20).fill(0x21, 0, 1) },
    { what: 'ping one byte short', data: new Uint8Array(12).fill(0x20, 0, 1) },
    { what: 'forward header one byte short', data: bytes(0x30, 1, 0, 0) },
    { what: 'type 0x05', data: new Uint8Array(32).fill(0x05, 0, 1) },
    { what: 'type 0x11', data: new Uint8Array(32).fill(0x11, 0, 1) },
    { what: 'type 0xff', data: new Uint8Array(32).fill(0xff, 0, 1) },
  ];
  for (const c of cases) assert.equal(decode_packet(c.data), null, c.what);
});

test('each kind decodes from its layout, ignoring bytes after a fixed-size packet', () => {
  const cases = [
    {
      what: '12-byte audio has an empty payload',
      data: bytes(0x10, 7, 0, 0, 0, 0xff, 0xff, 0x78, 0, 0, 0, 5),
      packet: { kind: 'audio', sender_id: 7, sequence: 65535, timestamp: 120, codec: 5, payload: bytes() },
    },
    {
      what: 'audio with payload',
      data: bytes(0x10, 1, 2, 3, 4, 1, 0, 0, 0, 0, 0x80, 4, 9, 8),
      packet: { kind: 'audio', sender_id: 0x04030201, sequence: 1, timestamp: 0x80000000, codec: 4, payload: bytes(9, 8) },
    },
    {
      what: 'public addr, port little-endian, address in network order',
      data: bytes(0x02, 0x34, 0x12, 4, 192, 0, 2, 7),
      packet: { kind: 'public_addr', port: 4660, address: bytes(192, 0, 2, 7) },
    },
    {
      what: 'pong of 30 bytes is the 21-byte pong',
      data: Uint8Array.from([0x21, 9, 0, 0, 0, ...new Array(8).fill(0xff), 1, 0, 0, 0, 0, 0, 0, 0, ...new Array(9).fill(0xaa)]),
      packet: { kind: 'pong', sender_id: 9, echoed_us: 2n ** 64n - 1n, responder_us: 1n },
    },
    { what: 'probe', data: bytes(0x03, 5, 0, 0, 0), packet: { kind: 'probe', sender_id: 5 } },
    { what: 'probe ack', data: bytes(0x04, 0, 0, 0, 0x80), packet: { kind: 'probe_ack', sender_id: 0x80000000 } },
    {
      what: 'relay register',
      data: bytes(0x01, 1, 0, 0, 0, 0, 0, 0, 0x80),
      packet: { kind: 'relay_register', token: 0x8000000000000001n },
    },
    {
      what: 'forward with an empty inner packet',
      data: bytes(0x30, 3, 0, 0, 0),
      packet: { kind: 'relay_forward', target_id: 3, inner: bytes() },
    },
  ];
  for (const c of cases) assert.deepEqual(decode_packet(c.data), c.packet, c.what);
});

test('encoding writes the exact layouts', () => {
  const ping = '2007000000e803000000000000';
  const cases = [
    { what: 'ping', packet: { kind: 'ping', sender_id: 7, sent_us: 1000n }, hex: ping },
    {
      what: 'forward around that ping',
      packet: { kind: 'relay_forward', target_id: 3, inner: encode_packet({ kind: 'ping', sender_id: 7, sent_us: 1000n }) },
      hex: `3003000000${ping}`,
    },
    {
      what: 'audio, sequence and timestamp wrapped',
      packet: { kind: 'audio', sender_id: 2, sequence: 65536 + 5, timestamp: 2 ** 32 + 240, codec: 5, payload: bytes(0xab) },
      hex: '1002000000' + '0500' + 'f0000000' + '05' + 'ab',
    },
    {
      what: 'pong',
      packet: { kind: 'pong', sender_id: 1, echoed_us: 2n, responder_us: 3n },
      hex: '2101000000' + '0200000000000000' + '0300000000000000',
    },
  ];
  for (const c of cases) assert.equal(hex(encode_packet(c.packet)), c.hex, c.what);
});

test('every kind survives encoding and decoding', () => {
  const packets = [
    { kind: 'relay_register', token: 12345678901234567890n },
    { kind: 'public_addr', port: 65535, address: bytes(32, 1, 13, 184, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1) },
    { kind: 'probe', sender_id: 4294967295 },
    { kind: 'probe_ack', sender_id: 1 },
    { kind: 'audio', sender_id: 3, sequence: 0, timestamp: 4294967295, codec: 4, payload: new Uint8Array(1400).fill(7) },
    { kind: 'ping', sender_id: 3, sent_us: 0n },
    { kind: 'pong', sender_id: 3, echoed_us: 5n, responder_us: 6n },
    { kind: 'relay_forward', target_id: 8, inner: encode_packet({ kind: 'probe', sender_id: 2 }) },
  ];
  for (const packet of packets) assert.deepEqual(decode_packet(encode_packet(packet)), packet, packet.kind);
});

test('decoded payloads are views into the received bytes', () => {
  const data = bytes(0x30, 1, 0, 0, 0, 0x20, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  const forward = decode_packet(data);
  assert.equal(forward.inner.buffer, data.buffer);
  assert.equal(forward.inner.byteOffset, 5);
  assert.deepEqual(decode_packet(forward.inner), { kind: 'ping', sender_id: 1, sent_us: 0n });
});
