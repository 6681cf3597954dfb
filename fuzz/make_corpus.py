#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The files are committed; run this again after changing an input format.
Each seed is a small program in the target's input language (see the
comment at the top of each target's source)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u16(v):
    return struct.pack('<H', v)


def u32(v):
    return struct.pack('<I', v)


# --- ipc_reader_fuzz --------------------------------------------------------
# PACKET: 1, mode, value(2), target selector, command selector, fourth, fill.
def packet(mode, value, target=0, command=2, fourth=0, fill=0x41, raw_length=None):
    body = bytes([1, mode]) + u16(value)
    if raw_length is not None:
        body += u32(raw_length)
    return body + bytes([target, command, fourth, fill])


SEND = bytes([2])


def split(k):
    return bytes([3]) + u16(k)


def raw(data):
    return bytes([0, len(data)]) + data


IPC = {
    'one_packet': packet(0, 20) + SEND,
    'two_in_one_message': packet(0, 4) + packet(0, 30, target=1, fourth=1) + SEND,
    'split_packet': packet(4, 300, target=1) + split(10) + split(100) + SEND,
    'short_length': packet(2, 8) + SEND + packet(0, 0) + SEND,
    'length_70000': packet(5, 0, raw_length=70000) + SEND + packet(0, 16) + SEND,
    'largest_packet': packet(3, 0, target=2) + SEND + packet(0, 1) + SEND,
    'identify_and_stop': packet(0, 12, command=1) + packet(0, 0, command=0) + packet(0, 3) + SEND,
    'ten_bytes_then_rest': raw(u32(40) + u32(0x00600000) + u16(2)) + SEND + raw(bytes(2) + bytes(28)) + SEND,
    'first_match_and_no_ioctl': packet(0, 2, target=0) + packet(0, 2, target=2) + packet(0, 2, target=3) + SEND,
}

# --- dispatch_fuzz ----------------------------------------------------------
# Mask selectors: 0 none, 1 all bits, 2 0x00FFFFFF, 3 0x01000002, ...
ALL = bytes([1] * 9)
C = {'0x1': 0, '0x2': 1, '0x4': 2, '0x40': 3, '0x100': 4, '0x101': 5, '0x104': 6, '0x400': 7, '0x1000': 10}
T = {'0': 0, 'core': 1, 'log': 2, 'doc': 3, 'low24': 4, 'fail': 7}
SRC = {'A': 0, 'B': 1, 'C': 2, 'R': 3, 'core': 4}
REQ = {0: 0, 1: 1, 2: 5, 3: 9}  # selector bytes for request ids 0, 1, 2, 3


def ev(cls, typ='0', flags=0, level=5, src='B', req=0, payload=b''):
    return bytes([0, C[cls], T[typ], flags, level, SRC[src], REQ[req], len(payload)]) + payload


def burst(count, src='A', start=False):
    return bytes([1]) + u16(count) + bytes([SRC[src], 1 if start else 0])


def release(k=0):
    return bytes([2, k])


def nobody(s):
    return bytes([3, s])


def request(cls='0x2', typ='0', req=1, payload=b'ask', replies=1, with_payload=True, reply_id='same',
            reply_cls='0x2', reply_typ='0'):
    plan = replies | (4 if with_payload else 0) | {'same': 0, 'zero': 0x10, 'other': 0x20}[reply_id]
    return (bytes([4, C[cls], T[typ], REQ[req], len(payload)]) + payload +
            bytes([plan, C[reply_cls], T[reply_typ]]))


def cancel(req):
    return bytes([5, REQ[req]])


DELIVER, STOP = bytes([6]), bytes([7])


def parent(n):
    return bytes([8, n])


DISPATCH = {
    'retain_and_release': ALL + ev('0x2', flags=4, payload=b'payload!') + DELIVER + release(0),
    'stream_run_limit': ALL + ev('0x1', 'core', flags=1, src='A') + burst(800, 'A') + ev('0x1', 'core', src='A') +
                        ev('0x1', 'core', flags=1, src='A') + DELIVER,
    'request_cancel_reply': ALL + request(replies=2) + cancel(1) + request(req=2, reply_id='other', replies=3) +
                            DELIVER + request(req=3, reply_id='zero', payload=b'') + DELIVER,
    'config_and_log': ALL + ev('0x100', 'doc', flags=4, src='core', payload=b'<doc/>') +
                      ev('0x101', 'doc', flags=8, src='A', payload=b'<own/>') +
                      ev('0x40', 'log', level=0, payload=b'quiet\0') + ev('0x40', 'log', level=50, payload=b'loud\0') +
                      ev('0x2', 'fail', src='R', payload=b'x') + parent(5) + DELIVER + release(0),
    'releases_nobody_holds': bytes([2, 3, 0, 0, 0, 0, 0, 0, 0]) + ev('0x2', flags=4, payload=b'abc') + DELIVER +
                             nobody(0) + nobody(1) + nobody(3) + release(0) + nobody(2) + ev('0x2', payload=b'later'),
    'stop_then_more': ALL + ev('0x4', flags=4, payload=b'held') + DELIVER + STOP + ev('0x2', payload=b'late') +
                      request(payload=b'after') + release(0) + parent(1),
    'reply_from_main_thread': ALL + ev('0x2', req=1, payload=b'not a request thread') + ev('0x2', flags=0x10,
                                                                                         payload=b'null ptr'),
}

# --- config_fuzz ------------------------------------------------------------
def config(product, core, present=3):
    return bytes([present]) + u16(len(product)) + product + core


PRODUCT = b'<?xml version="1.0"?>\n<Oxlet>\n  <Product Family="Acme" Version="10.2"/>\n</Oxlet>\n'
CORE = b'<?xml ?>\n<Oxlet Delta="0">\n  <Memory ID="-2147483648" Throttling="0"/>\n</Oxlet>\n'
CONFIG = {
    'both_valid': config(PRODUCT, CORE),
    'family_only_throttling_5': config(b'<Root><Product Family="Other"/></Root>',
                                       b'<Oxlet><Memory Throttling="5"/></Oxlet>'),
    'broken_xml': config(b'<Oxlet><Product Family="x"', b'<Oxlet><Memory Throttling="abc"/></Oxlet>'),
    'no_files': config(b'', b'', present=0),
    'other_elements': config(b'<Oxlet><Other/><Product Version=""/><Product Version="2"/></Oxlet>',
                             b'<Oxlet><Disk Size="1"/><Memory Throttling="0x10"/><Memory Throttling="0"/></Oxlet>'),
    # A UTF-8 lead byte at the very end of product.xml: TinyXML reads past
    # its buffer here, which the target's file padding keeps out of play.
    'truncated_utf8_at_end': config(b'<?xml version="1.0"?><Oxlet><Product Family="Acm' + b'\xf2' * 8,
                                    b'<Oxlet/>'),
    'product_is_text': config(b'<Oxlet>Product</Oxlet>', b'<Memory Throttling="1"/>', present=2),
}


def write(target, seeds):
    directory = os.path.join(HERE, 'corpus', target)
    os.makedirs(directory, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(directory, name), 'wb') as f:
            f.write(data)


write('ipc_reader_fuzz', IPC)
write('dispatch_fuzz', DISPATCH)
write('config_fuzz', CONFIG)
