#!/usr/bin/env python3
"""A mail sink for the gateway tests: an aiosmtpd server on 127.0.0.1:PORT that writes every
message it takes to FOLDER/msg_<n>.eml (envelope sender and recipients first, then the data as it
came), each file written under a temporary name and renamed into place. Runs until killed."""
import os
import signal
import sys
import threading

from aiosmtpd.controller import Controller


class Sink:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.count += 1
            n = self.count
        path = os.path.join(self.folder, "msg_%d.eml" % n)
        data = envelope.original_content or envelope.content
        if isinstance(data, str):
            data = data.encode("utf-8", "surrogateescape")
        with open(path + ".tmp", "wb") as f:
            f.write(("X-Sink-From: %s\r\n" % envelope.mail_from).encode())
            for rcpt in envelope.rcpt_tos:
                f.write(("X-Sink-To: %s\r\n" % rcpt).encode())
            f.write(("X-Sink-Helo: %s\r\n" % (session.host_name or "")).encode())
            f.write(data)
        os.rename(path + ".tmp", path)
        return "250 Message accepted for delivery"


def main():
    folder, port = sys.argv[1], int(sys.argv[2])
    os.makedirs(folder, exist_ok=True)
    controller = Controller(Sink(folder), hostname="127.0.0.1", port=port,
                            data_size_limit=50 * 1024 * 1024, decode_data=False)
    controller.start()
    with open(os.path.join(folder, "ready"), "w") as f:
        f.write("%d\n" % port)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    done.wait()
    controller.stop()


if __name__ == "__main__":
    main()
