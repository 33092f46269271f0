#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target into fuzz/corpus/<target>/.

The seeds are the requests of the intake tests' case tables and a few more, each
framed as its target reads an input (see fuzz_input.hpp and each target's entry
point). Run it again after changing the cases; it replaces the folders.
"""

import pathlib
import shutil

HERE = pathlib.Path(__file__).resolve().parent

HEADS = {
    # served as they are
    "origin_form": b"GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
    "absolute_form": b"GET http://a.test/p?q HTTP/1.1\r\nHOST: a.test\r\nX-Mixed: One \r\nx-mixed:two\r\n\r\n",
    "connect": b"CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n\r\n",
    "asterisk": b"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
    "http_1_0_keep_alive": b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
    "bare_lf_line_ends": b"GET /x HTTP/1.1\nHost: a\nConnection: close\n\n",
    "mixed_line_ends": b"GET /x HTTP/1.1\r\nHost: a\nConnection: close\r\n\n",
    "empty_lines_before_the_head": b"\r\n\r\nGET / HTTP/1.1\r\nConnection: close\r\n\r\n",
    "equal_lengths_repeated": b"GET / HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n",
    "length_list": b"POST / HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\n",
    "obs_fold": b"GET / HTTP/1.1\r\nX-Folded: one\r\n  two\r\n\tthree\r\n\r\n",
    "coding_and_length": b"POST / HTTP/1.1\r\nContent-Length: 40\r\nTransfer-Encoding: chunked\r\n\r\n",
    "gzip_then_chunked": b"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
    "expect_continue": b"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
    "empty_value": b"GET / HTTP/1.1\r\nX-Empty:\r\nX-Spaces:   \r\n\r\n",
    "obs_text_value": b"GET / HTTP/1.1\r\nX-Text: caf\xc3\xa9\r\n\r\n",
    # refused
    "bad_method": b"GE(T / HTTP/1.1\r\nHost: a\r\n\r\n",
    "control_in_target": b"GET /a\x01z HTTP/1.1\r\nHost: a\r\n\r\n",
    "empty_target": b"GET  HTTP/1.1\r\nHost: a\r\n\r\n",
    "version_2_0": b"GET / HTTP/2.0\r\nHost: a\r\n\r\n",
    "version_garbage": b"GET / HTTQ/1.1\r\nHost: a\r\n\r\n",
    "space_in_field_name": b"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n",
    "field_without_colon": b"GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n",
    "control_in_field_value": b"GET / HTTP/1.1\r\nX-A: a\x01z\r\n\r\n",
    "bare_cr": b"GET / HTTP/1.1\r\nX-A: a\rX-B: b\r\n\r\n",
    "length_not_a_number": b"POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
    "lengths_differ": b"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
    "length_list_differs": b"POST / HTTP/1.1\r\nContent-Length: 5, 6\r\n\r\n",
    "coding_in_http_1_0": b"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
    "coding_gzip": b"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
    "chunked_not_last": b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
    "gzip_in_a_second_field": b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
    "bad_connection_list": b"GET / HTTP/1.1\r\nConnection: close keep-alive\r\n\r\n",
    "http2_preface": b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
    "almost_the_preface": b"PRI * HTTP/2.0\r\n\r\nSX\r\n\r\n",
    "unfinished": b"GET / HTTP/1.1\r\nHost: a\r\n",
}


# Heads also seeded cut into pieces; the fuzzer varies the cut of the rest.
CUT_HEADS = {"origin_form", "bare_lf_line_ends", "mixed_line_ends", "empty_lines_before_the_head", "obs_fold",
             "coding_and_length", "http2_preface", "bare_cr"}


def many_fields(count):
    return b"GET / HTTP/1.1\r\n" + b"".join(b"F%d: %d\r\n" % (i, i) for i in range(count)) + b"\r\n"


HEADS["fields_at_the_limit"] = many_fields(100)
HEADS["fields_over_the_limit"] = many_fields(101)

CHUNKED_BODIES = {
    "two_chunks": b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
    "extensions_trailer_upper_hex": b"A;name=value\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n",
    "quoted_extension": b'3;a="x;y\\"z" ; b\r\nabc\r\n0;last\r\n\r\n',
    "empty": b"0\r\n\r\n",
    "leading_zeros": b"0003\r\nabc\r\n000\r\n\r\n",
    "trailer_fold": b"1\r\nx\r\n0\r\nX-T: a\r\n b\r\n\r\n",
    "bad_chunk_size": b"zz\r\nab\r\n0\r\n\r\n",
    "bare_lf_line": b"3\nabc\r\n0\r\n\r\n",
    "missing_crlf_after_data": b"3\r\nabcd\r\n0\r\n\r\n",
    "space_before_crlf": b"3 \r\nabc\r\n0\r\n\r\n",
    "size_overflow": b"10000000000000000\r\nx\r\n0\r\n\r\n",
    "control_in_extension": b'3;x="a\nb"\r\nabc\r\n0\r\n\r\n',
    "unfinished": b"5\r\nhel",
}

LENGTH_BODIES = {
    "hello_world": (11, b"hello world"),
    "short": (10, b"abc"),
    "longer_than_declared": (3, b"abcdef"),
}


def cut(pieces):
    """The cut prefix: a count, then one byte per piece (size - 1)."""
    assert len(pieces) <= 7
    return bytes([len(pieces)] + [p - 1 for p in pieces])


def script(ops):
    assert len(ops) <= 7
    return bytes([len(ops)] + ops)


# Service script bytes: bits 0-1 reading (0 all, 1 none, 2 one piece, 3 ready first),
# bits 2-4 the answer (0 text, 1 204, 2 unsized, 3 404, 4 a 1xx, 5 closing, 6 length and
# coding, 7 HTTP/1.0 unsized), bit 5 admits CONNECT.
CONNECTION = {
    "pipelined_gets": ([0], b"GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\nHost: a\r\n\r\n"),
    "length_body_then_get": ([0], b"POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello worldGET / HTTP/1.1\r\n\r\n"),
    "chunked_then_get": ([0], b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n"),
    "unread_body_dropped": ([1, 0], b"POST /ignore HTTP/1.1\r\nContent-Length: 24\r\n\r\nGET /hidden HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n"),
    "unread_chunks_dropped": ([1, 0], b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nGET /next HTTP/1.1\r\n\r\n"),
    "one_piece_read": ([2, 0], b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n2\r\ncd\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n"),
    "ready_first": ([3], b"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcPOST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"),
    "expect_continue": ([0], b"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhelloGET / HTTP/1.1\r\n\r\n"),
    "head_request": ([0, 8], b"HEAD / HTTP/1.1\r\n\r\nHEAD / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n"),
    "no_content_and_unsized": ([4, 8, 12], b"GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\nGET /3 HTTP/1.1\r\n\r\n"),
    "informational": ([16], b"GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n"),
    "closing_answer": ([20], b"GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n"),
    "length_and_coding_answer": ([24], b"GET / HTTP/1.1\r\n\r\n"),
    "http_1_0_unsized": ([28], b"GET / HTTP/1.1\r\n\r\n"),
    "http_1_0_client": ([0, 8], b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET / HTTP/1.0\r\n\r\nGET / HTTP/1.1\r\n\r\n"),
    "connect_admitted": ([32], b"CONNECT a.test:443 HTTP/1.1\r\n\r\ntunnel bytes"),
    "connect_refused": ([0], b"CONNECT a.test:443 HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n"),
    "coding_and_length": ([0], b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n"),
    "bad_head_after_one": ([0], b"GET / HTTP/1.1\r\n\r\nGET / HTTP/2.0\r\n\r\n"),
    "broken_chunks": ([0], b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n"),
    "body_cut_short": ([0], b"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"),
    "head_cut_short": ([0], b"GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nHost"),
    "http2_preface": ([0], b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00"),
    "trailing_empty_lines": ([0], b"GET / HTTP/1.1\r\n\r\n\r\n\r\n"),
    "obs_fold_and_bare_lf": ([0], b"GET / HTTP/1.1\nX-A: one\n two\n\nGET / HTTP/1.1\r\n\r\n"),
}


def write(target, name, data):
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def main():
    for target in ("request_head", "request_body", "server_connection"):
        shutil.rmtree(HERE / "corpus" / target, ignore_errors=True)
    for name, head in HEADS.items():
        write("request_head", name, cut([]) + head)
        if name in CUT_HEADS:
            write("request_head", name + "_in_pieces", cut([1, 7, 3, 16]) + head)
    for name, body in CHUNKED_BODIES.items():
        write("request_body", "chunked_" + name, b"\x00" + cut([]) + body)
        write("request_body", "chunked_" + name + "_in_pieces", b"\x00" + cut([1, 2, 3, 1]) + body)
    for name, (length, body) in LENGTH_BODIES.items():
        write("request_body", "length_" + name, b"\x01" + length.to_bytes(2, "big") + cut([2, 5]) + body)
    for name, (ops, sent) in CONNECTION.items():
        write("server_connection", name, script(ops) + cut([]) + sent)
        write("server_connection", name + "_in_pieces", script(ops) + cut([5, 17, 1, 30]) + sent)


if __name__ == "__main__":
    main()
