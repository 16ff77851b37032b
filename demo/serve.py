"""Serves the demo folder on 127.0.0.1 until killed. Takes the port (0 for
any free one) and prints the port it listens on."""
import http.server
import os
import sys


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=os.path.dirname(os.path.abspath(__file__)), **kwargs)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), QuietHandler)
print(server.server_address[1], flush=True)
server.serve_forever()
