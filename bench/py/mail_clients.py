#!/usr/bin/env python3
"""The plain clients that the mail gateway benchmarks measure against, on 127.0.0.1.

  mail_clients.py send PORT COUNT FILE    smtplib sends FILE COUNT times, a connection a mail
  mail_clients.py pop PORT USER PASS N    poplib RETR+DELE of N mails, one session
  mail_clients.py load SMTP NNTP CLIENTS PER_CLIENT
      CLIENTS processes post PER_CLIENT articles each to bench.mail, first through the SMTP
      gateway (smtplib, one connection a client), then by NNTP POST (one connection a client);
      the rounds take turns twice and the best of each is shown.

send and pop print "seconds <n>" for the timed part; load prints its own figures.
"""
import multiprocessing
import poplib
import smtplib
import socket
import sys
import time

HOST = "127.0.0.1"
BODY = "".join("Body line %d of the bench mail, some words to fill it up.\r\n" % i for i in range(28))


def send(port, count, path):
    with open(path, "rb") as f:
        mail = f.read()
    start = time.monotonic()
    for _ in range(count):
        with smtplib.SMTP(HOST, port, timeout=30) as s:
            s.sendmail("list@bench.example", ["reader@sink.example"], mail)
    print("seconds %.6f" % (time.monotonic() - start))


def pop(port, user, password, count):
    start = time.monotonic()
    p = poplib.POP3(HOST, port, timeout=30)
    p.user(user)
    p.pass_(password)
    for n in range(1, count + 1):
        p.retr(n)
        p.dele(n)
    p.quit()
    print("seconds %.6f" % (time.monotonic() - start))


def article(kind, client, n, round_no):
    mid = "<%s.%d.%d.%d@load.example>" % (kind, round_no, client, n)
    return "From: Poster <poster@bench.example>\r\nSubject: load %d %d\r\nMessage-ID: %s\r\n" % (client, n, mid)


def smtp_client(port, client, count, round_no, out):
    with smtplib.SMTP(HOST, port, timeout=60) as s:
        s.helo("load.example")
        for n in range(count):
            head = article("smtp", client, n, round_no)
            s.sendmail("poster@bench.example", ["gateway_bench.mail@bench.example"], (head + "\r\n" + BODY).encode())
    out.put(count)


def read_reply(f):
    line = f.readline()
    if not line:
        raise OSError("connection closed")
    return line.decode("latin-1")


def nntp_client(port, client, count, round_no, out):
    s = socket.create_connection((HOST, port), timeout=60)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    f = s.makefile("rb")
    if not read_reply(f).startswith("20"):
        raise OSError("no greeting")
    for n in range(count):
        s.sendall(b"POST\r\n")
        r = read_reply(f)
        if not r.startswith("340"):
            raise OSError("POST: " + r)
        head = article("nntp", client, n, round_no) + "Newsgroups: bench.mail\r\n"
        s.sendall((head + "\r\n" + BODY + ".\r\n").encode())
        r = read_reply(f)
        if not r.startswith("240"):
            raise OSError("posting: " + r)
    s.sendall(b"QUIT\r\n")
    read_reply(f)
    s.close()
    out.put(count)


def timed(target, port, clients, per_client, round_no):
    out = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=target, args=(port, c, per_client, round_no, out)) for c in range(clients)]
    start = time.monotonic()
    for p in procs:
        p.start()
    for p in procs:
        p.join()
    seconds = time.monotonic() - start
    done = 0
    while not out.empty():
        done += out.get()
    if done != clients * per_client or any(p.exitcode != 0 for p in procs):
        raise SystemExit("%s: %d of %d posts went through" % (target.__name__, done, clients * per_client))
    return done / seconds


def load(smtp_port, nntp_port, clients, per_client):
    best_smtp = best_nntp = 0.0
    for round_no in range(2):
        best_smtp = max(best_smtp, timed(smtp_client, smtp_port, clients, per_client, round_no))
        best_nntp = max(best_nntp, timed(nntp_client, nntp_port, clients, per_client, round_no))
    print("posts of about %d bytes, %d clients x %d" % (len(BODY) + 120, clients, per_client))
    print("NNTP POST:            %9.0f posts/s" % best_nntp)
    print("SMTP gateway:         %9.0f posts/s  (%.2fx)" % (best_smtp, best_smtp / best_nntp))


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    a = sys.argv[2:]
    if mode == "send" and len(a) == 3:
        send(int(a[0]), int(a[1]), a[2])
    elif mode == "pop" and len(a) == 4:
        pop(int(a[0]), a[1], a[2], int(a[3]))
    elif mode == "load" and len(a) == 4:
        load(int(a[0]), int(a[1]), int(a[2]), int(a[3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
