#!/usr/bin/python3
# An FTP server (Debian's pyftpdlib) for the upload tests: one user with a folder of its own and an
# anonymous login; with a cut size, the first upload's data connection is closed by the server
# once that many bytes have come, so the client must resume.
#   ftp_cut.py folder port cut_bytes user password [address its PASV replies name]
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer

folder, port, cut, user, password = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]


class CutOnce(DTPHandler):
    done = False

    def handle_read(self):
        DTPHandler.handle_read(self)
        if cut > 0 and not CutOnce.done and self.tot_bytes_received >= cut:
            CutOnce.done = True
            self._resp = ("426 Connection cut; transfer aborted.", lambda *args, **kwargs: None)
            self.close()

    # The loop calls this name, which the base class binds to its own reader.
    handle_read_event = handle_read


authorizer = DummyAuthorizer()
authorizer.add_user(user, password, folder, perm="elradfmwMT")
authorizer.add_anonymous(folder, perm="elradfmwMT")
handler = FTPHandler
handler.authorizer = authorizer
handler.dtp_handler = CutOnce
handler.auth_failed_timeout = 0
if len(sys.argv) > 6:
    handler.masquerade_address = sys.argv[6]
server = FTPServer(("127.0.0.1", port), handler)
print("ready", flush=True)
server.serve_forever()
