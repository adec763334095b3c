#!/usr/bin/env python3
"""Writes the generated seeds of the role targets into fuzz/seeds/<target>/gen_*.

Each seed is a sequence of steps spelt as the target decodes them (see the `step` functions of
fuzz_role_server_connection.cpp and fuzz_role_client_session.cpp): together they take every step
kind, every runtime frame shape of the targets' tables, and long runs (opens after resumes, many
sessions, ended operations by the dozen, the flow burst) that a mutation of a short input seldom
reaches. Every input starts with the choice of a refused allocation (`Refusal` in
fuzz/role_support.hpp): most seeds refuse nothing, a few refuse one allocation of a step that
allocates on several roads, for the fuzzer to move to the others. Run it again after a change to
how a target decodes its input; QORV_FUZZ_TRACE=1 on a target names the steps an input takes and
the allocation it refuses.

usage: fuzz/seeds/generate.py  (writes next to itself)
"""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u16(v):
    return struct.pack("<H", v)


def refusal(step=None, allocation=0):
    """The first two bytes of an input: no refusal, or the refusal of allocation `allocation` (below
    192) counted from the start of step `step` (the client's open is its step 0)."""
    if step is None:
        return b"\x00\x00"
    assert 0 <= step < 255 and 0 <= allocation < 192
    return bytes([step + 1, allocation])


def patched(body, patches, no_metadata):
    """A control step's tail: its body, then its patches (at, value) of the record's bytes."""
    out = bytes([len(body)]) + body + bytes([len(patches)])
    if no_metadata:
        return out
    for at, value in patches:
        out += bytes([at, value])
    return out


class Server:
    """Steps of fuzz_role_server_connection (step byte = index in its Step enum)."""

    # Runtime frame shapes of the target's table: 25 entries, those with an operation id first.
    SHAPES = 25
    SHAPES_WITH_OPERATION = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 14, 19, 22]
    SHAPES_WITHOUT_METADATA = [0, 24]  # nothing to patch: no patch bytes are read

    # A session choice byte: 0 is the connection, 1.. picks a granted id (1 is the first granted),
    # 0xC0 | id names an id that may never have been granted.
    @staticmethod
    def raw(type_, session=1, frame=1, meta=b"", body=b"", flags=0, trace=0):
        return bytes([0, type_, flags, session, frame, trace, len(meta)]) + meta + \
            bytes([len(body)]) + body

    @staticmethod
    def hello(profiles=0x02, cache=0):
        return bytes([1, profiles, cache])

    @staticmethod
    def open(limit=4, resumable=True):
        return bytes([2, 0, 1 if resumable else 0, limit])

    @staticmethod
    def resume(which=0, limit=4):
        """A resume of the `which`-th session (of those whose open granted a token)."""
        return bytes([2, which, 2 | 1, limit])

    @staticmethod
    def open_id(requested, limit=4):
        """An open that asks for session id `requested`."""
        return bytes([2, requested, 4 | 1, limit])

    @staticmethod
    def submit(session=1, frame=1, op=0, mode=0, body=b"x"):
        """op 0: a fresh rising operation id; 0x80 | n: operation id n, maybe one used before."""
        return bytes([3, session, frame, op, mode, len(body)]) + body

    @staticmethod
    def control(shape, session=1, frame=1, operation=1, body=b"", patches=()):
        out = bytes([4, shape, session, frame])
        if shape in Server.SHAPES_WITH_OPERATION:
            out += bytes([operation])
        return out + patched(body, patches, shape in Server.SHAPES_WITHOUT_METADATA)

    # Host actions: 0 answers the oldest operation, 1 drops it, 2 closes the session, 3 aborts the
    # newest operation. `session` picks among the admitted sessions in admission order.
    @staticmethod
    def host(session=0, action=0, body_len=3):
        out = bytes([5, session, action])
        if action == 0:
            out += bytes([body_len])
        return out

    @staticmethod
    def flow(reason=0, level=0, value=0):
        return bytes([6, 0, reason, level]) + u16(value)

    @staticmethod
    def recoverable():
        return bytes([6, 1])

    @staticmethod
    def reconnect():
        """The client goes away and connects again (the next connection needs a hello); the
        second byte is the marker that asks for it."""
        return bytes([7, 0x7C])


class Client:
    """Steps of fuzz_role_client_session (step byte = index in its Step enum)."""

    SHAPES = 30
    SHAPES_WITHOUT_METADATA = [29]
    BURST = 0xB5

    @staticmethod
    def setup(requested=4, acknowledged=4, resumable=True, session=7):
        """The three bytes before the steps: requested limit, acknowledged limit and resume,
        session id."""
        return bytes([requested - 1, ((acknowledged - 1) << 1) | (1 if resumable else 0),
                      session - 1])

    # Session choice: below 0xC0 the open session, 0xC0-0xDF the connection (0), 0xE0 | id any id.
    # Frame choice: below 0x80 the frame of a live operation (if any), 0x80 | id any frame id.
    @staticmethod
    def raw(type_, session=0, frame=0, meta=b"", body=b"", flags=0, trace=0):
        return bytes([0, type_, flags, session, frame, trace, len(meta)]) + meta + \
            bytes([len(body)]) + body

    @staticmethod
    def result(frame=0, drop=False, session=0, body=b"ok"):
        out = bytes([1, 1 if drop else 0, session, frame])
        if not drop:
            out += bytes([len(body)]) + body
        return out

    # Operation choice: below 0x80 a live operation (0x40 set: with a frame id byte of its own
    # following), 0x80 | id any operation id.
    @staticmethod
    def control(shape, operation=0, session=0, body=b"", patches=(), frame=None):
        choice = operation | (0x40 if frame is not None else 0)
        out = bytes([2, shape, session, choice])
        if frame is not None:
            out += bytes([frame])
        return out + patched(body, patches, shape in Client.SHAPES_WITHOUT_METADATA)

    @staticmethod
    def submit(op=0, frame=0, body=b"in"):
        """op/frame 0: fresh rising ids; 0x80 | n: id n."""
        return bytes([3, op, frame, len(body)]) + body

    @staticmethod
    def cancel(frame=0):
        return bytes([4, frame])

    @staticmethod
    def await_(n=8):
        return bytes([5, n - 1])

    @staticmethod
    def close():
        return bytes([6])

    @staticmethod
    def close_ack(status=0, highest=0, session=0):
        return bytes([7, status, highest, session])

    @staticmethod
    def flow(level=0, burst=False, extra=0):
        """One connection-scope FLOW_UPDATE, or (burst) over 4,200 of them, then a frame for the
        session; the host takes its events first (the marker byte is read only when none is left
        to take and the wait did not fail)."""
        out = bytes([8, level])
        if burst:
            return out + bytes([Client.BURST, extra])
        return out + bytes([0])

    # 0 CANCEL, 1 ABORT, 2 SUPERSEDE, of a live operation (or 0x80 | id any id).
    @staticmethod
    def host_end(kind=0, operation=0, role=2):
        out = bytes([9, kind, operation])
        if kind < 2:
            out += bytes([role])
        return out

    # A DEADLINE from the host: for a live operation (as for host_end) its schedule; for any other
    # id (0x80 | id) a reservation of that id with the frame id next + ahead (0..7), or with frame
    # id `frame` when given.
    @staticmethod
    def deadline(operation=0, ahead=0, frame=None):
        return bytes([9, 0xF0, operation, ahead if frame is None else 0x80 | frame])


def server_seeds():
    s = Server
    hello = s.hello()
    seeds = {}

    # Every step kind once, on one admitted session with live operations; the session resumed on
    # a second connection, where a frame of a type that does not exist ends the connection last.
    seeds["every_step"] = [
        refusal(), hello, s.open(), s.submit(frame=1), s.submit(frame=2), s.control(1, operation=1),
        s.host(action=0), s.flow(), s.recoverable(), s.raw(25, session=0, frame=0, meta=bytes(16)),
        s.raw(17, session=1, frame=2), s.reconnect(), hello, s.resume(), s.submit(frame=3),
        s.host(action=2), s.raw(3, session=0, frame=0),
    ]

    # Every runtime frame shape of the table against live operations, then again with patched
    # records and a frame id that does not match.
    steps = [refusal(), hello, s.open(limit=4)] + [s.submit(frame=f) for f in range(1, 5)]
    for shape in range(s.SHAPES):
        steps.append(s.control(shape, frame=1 + shape % 4, operation=1 + shape % 4, body=b"ab"))
    for shape in range(s.SHAPES):
        steps.append(s.control(shape, frame=9, operation=2, patches=[(shape % 8, 0xFF), (12, 3)]))
    seeds["every_control_shape"] = steps

    # Opens after resumes: sessions opened and worked on one connection, resumed with their
    # tokens on the next, worked again, new sessions opened after the resumes; then a third
    # connection resumes with tokens old and new.
    steps = [refusal(), hello, s.open(), s.open(), s.open(), s.open(resumable=False)]
    for session in (1, 2, 3):
        steps += [s.submit(session=session, frame=1), s.submit(session=session, frame=2)]
    steps += [s.host(session=0, action=0), s.host(session=1, action=1), s.host(session=3, action=2)]
    steps += [s.reconnect(), hello]
    for which in range(3):
        steps += [s.resume(which=which)]
    steps += [s.open(), s.open(resumable=False), s.open_id(200), s.open_id(200)]
    for session in range(1, 7):
        steps += [s.submit(session=session, frame=7), s.control(3, session=session, frame=7)]
    for which in range(6):
        steps += [s.host(session=which, action=which % 4)]
    steps += [s.resume(which=1), s.submit(session=2, frame=8), s.reconnect(), hello]
    for which in range(8):
        steps += [s.resume(which=which)]
    steps += [s.open(), s.submit(session=1), s.submit(session=4), s.host(session=0, action=0)]
    seeds["opens_after_resumes"] = steps

    # Operations ended by the dozen on a session with a small limit: answered, dropped, aborted
    # by the host, cancelled by the client, with old ids reused.
    steps = [refusal(), hello, s.open(limit=2)]
    for i in range(40):
        steps += [s.submit(frame=i + 1), s.submit(frame=i + 100)]
        if i % 4 == 0:
            steps += [s.host(action=0), s.host(action=0)]
        elif i % 4 == 1:
            steps += [s.host(action=1), s.host(action=3)]
        elif i % 4 == 2:
            steps += [s.control(0, frame=i + 1, operation=0), s.host(action=0)]
        else:
            steps += [s.submit(op=0x80 | (i % 16)), s.host(action=0), s.host(action=1)]
    seeds["ended_by_the_dozen"] = steps

    # Many sessions on one connection, with frames for the connection among them; frames for ids
    # never granted (which end the connection) come last.
    steps = [refusal(), hello]
    for i in range(48):
        steps += [s.open(limit=1 + i % 4, resumable=i % 2 == 0)]
        if i % 6 == 5:
            steps += [s.raw(25, session=0, frame=i, meta=bytes(16)), s.flow(value=i)]
    for i in range(1, 48, 3):
        steps += [s.submit(session=i), s.host(session=i, action=2)]
    steps += [s.submit(session=0xC0 | 61), s.raw(16, session=0)]
    seeds["many_sessions"] = steps

    # Frames before the hello, each on a connection of its own (each ends its connection): a
    # connection-scope frame, an open, a submit, a hello-sized frame of another type, a hello
    # too large; then a hello twice and frames for the connection after it.
    seeds["before_hello"] = [
        refusal(), s.flow(), s.reconnect(), s.open(), s.reconnect(), s.submit(session=0), s.reconnect(),
        s.raw(7, session=0, meta=bytes(64)), s.reconnect(), s.raw(1, session=0, meta=bytes(200)),
        s.reconnect(), hello, hello, s.open(), s.raw(7, session=0, meta=bytes(48), body=b"tok"),
        s.submit(), s.host(action=0),
    ]

    # Refusals on the roads that change what the server shares: an open (its admission), a submit
    # and the host's answer on a live session, a resume on a second connection, the end of a
    # connection with live sessions (the last step, 7 in that seed).
    work = [hello, s.open(), s.submit(frame=1), s.host(action=0), s.submit(frame=2),
            s.host(action=2)]
    seeds["refused_open"] = [refusal(1, 4)] + work
    seeds["refused_submit"] = [refusal(2, 8)] + work
    seeds["refused_answer"] = [refusal(3, 10)] + work
    seeds["refused_connection_end"] = [refusal(7, 12), hello, s.open(), s.open(), s.submit(),
                                       s.submit(session=2), s.open(resumable=False),
                                       s.submit(session=3)]
    seeds["refused_resume"] = [refusal(5, 6), hello, s.open(), s.submit(), s.reconnect(), hello,
                               s.resume(), s.submit(frame=2), s.host(action=0)]
    return seeds


def client_seeds():
    c = Client
    seeds = {}

    # Every step kind once, with live operations for each.
    seeds["every_step"] = [refusal(), c.setup()] + [
        c.submit(), c.submit(), c.result(), c.control(2), c.cancel(), c.await_(), c.host_end(1),
        c.raw(17, session=0), c.flow(), c.close(), c.close_ack(), c.await_(),
    ]

    # Every runtime frame shape of the table for live operations, then for ids never used and
    # with patched records.
    steps = [refusal(), c.setup(requested=8, acknowledged=8)] + [c.submit() for _ in range(8)]
    for shape in range(c.SHAPES):
        steps += [c.control(shape, operation=shape % 8, body=b"ab"), c.await_(4)]
    for shape in range(c.SHAPES):
        steps += [c.control(shape, operation=0x80 | 0x3F, patches=[(shape % 8, 0xFF)],
                            frame=0x7E)]
    seeds["every_control_shape"] = steps

    # The flow burst after real work: submits, results, a host that has taken every event, then
    # the burst, then more work on the same session.
    steps = [refusal(), c.setup(acknowledged=3)]
    for _ in range(3):
        steps += [c.submit(), c.result(), c.await_()]
    steps += [c.submit(), c.await_(32), c.flow(level=2, burst=True, extra=17), c.await_()]
    steps += [c.submit(), c.result(), c.host_end(2), c.flow(burst=True), c.await_(), c.close()]
    seeds["burst_after_work"] = steps

    # Operations ended by the dozen: submitted to the limit, ended by results, drops, the host's
    # cancels, aborts and supersedes, and the server's own ends, with ids reused.
    steps = [refusal(), c.setup(requested=2, acknowledged=2)]
    for i in range(40):
        steps += [c.submit(), c.submit()]
        kind = i % 5
        if kind == 0:
            steps += [c.result(), c.result(drop=True)]
        elif kind == 1:
            steps += [c.host_end(0), c.host_end(1, operation=1)]
        elif kind == 2:
            steps += [c.cancel(), c.control(0), c.control(2, operation=1)]
        elif kind == 3:
            steps += [c.host_end(2), c.result(frame=1), c.submit(op=0x80 | 1)]
        else:
            steps += [c.control(3), c.control(4, operation=1), c.await_(16)]
        steps += [c.await_(8)]
    seeds["ended_by_the_dozen"] = steps

    # A close with frames still coming: results and controls after SESSION_CLOSE, the close's
    # acknowledgement, frames for the closed session, then an acknowledgement for an id never
    # opened.
    steps = [refusal(), c.setup()]
    steps += [c.submit(), c.submit(), c.submit(), c.close()]
    for i in range(20):
        steps += [c.result(frame=i % 3), c.control(i % c.SHAPES, operation=i % 3)]
    steps += [c.close_ack(status=1, highest=3), c.await_(32)]
    steps += [c.result(), c.submit(), c.close(), c.await_(), c.close_ack(session=0xE0 | 3)]
    seeds["close_with_frames_coming"] = steps

    # The server fails the connection (a frame for a session id never seen) with work in flight,
    # then the host keeps calling, a burst among its calls.
    steps = [refusal(), c.setup(resumable=False), c.submit(), c.submit(),
             c.raw(18, session=0xE0 | 9)]
    steps += [c.flow(burst=True), c.await_(), c.submit(), c.cancel(), c.host_end(1)]
    steps += [c.flow(burst=True), c.close(), c.await_()]
    seeds["failed_connection"] = steps

    # DEADLINEs ahead of their submits: reservations matched by their submits, one whose submit
    # names another frame, one whose frame another operation's submit takes, one for a live
    # operation, and reservations up to the limit.
    steps = [refusal(), c.setup(requested=4, acknowledged=4)]
    steps += [c.deadline(operation=0x80 | 1), c.submit(op=0x80 | 1), c.await_()]
    steps += [c.deadline(operation=0x80 | 2, ahead=1), c.submit(op=0x80 | 2), c.result()]
    steps += [c.deadline(operation=0x80 | 3), c.submit(op=0x80 | 4), c.deadline()]
    steps += [c.deadline(operation=0x80 | 5, frame=0x70), c.deadline(operation=0x80 | 6, ahead=3)]
    steps += [c.deadline(operation=0x80 | 7, ahead=5), c.deadline(operation=0x80 | 8, ahead=7)]
    steps += [c.deadline(operation=0x80 | 9, ahead=2), c.submit(op=0x80 | 6, frame=0x80 | 9)]
    steps += [c.cancel(), c.result(), c.await_(16), c.close()]
    seeds["pre_submit_deadlines"] = steps

    # Refusals: in the open (step 0), in a submit, in a DEADLINE's reservation, in a cancel, in the
    # decoding of a result, and in the end of the run (the last step, 7 here).
    work = [c.setup(), c.submit(), c.deadline(operation=0x80 | 9), c.submit(op=0x80 | 9),
            c.cancel(), c.result(), c.close()]
    seeds["refused_open"] = [refusal(0, 10)] + work
    seeds["refused_submit"] = [refusal(1, 6)] + work
    seeds["refused_reservation"] = [refusal(2, 4)] + work
    seeds["refused_cancel"] = [refusal(4, 3)] + work
    seeds["refused_result"] = [refusal(5, 5)] + work
    seeds["refused_run_end"] = [refusal(7, 9)] + work
    return seeds


def write(target, seeds, setup_items):
    """Writes each seed (a list of steps, after `setup_items` items that are not steps)."""
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        if name.startswith("gen_"):
            os.remove(os.path.join(folder, name))
    for name, items in sorted(seeds.items()):
        # A run takes at most 256 steps; the rest of a longer seed would never be read.
        assert len(items) - setup_items <= 256, (name, len(items))
        data = b"".join(items)
        with open(os.path.join(folder, "gen_" + name), "wb") as f:
            f.write(data)
        print(f"{target}/gen_{name}: {len(items) - setup_items} steps, {len(data)} bytes")


if __name__ == "__main__":
    write("fuzz_role_server_connection", server_seeds(), 1)
    write("fuzz_role_client_session", client_seeds(), 2)
