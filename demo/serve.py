"""Serves the demo folder on 127.0.0.1 at the given port until killed."""
import functools
import http.server
import os
import sys

port = int(sys.argv[1])
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=os.path.dirname(os.path.abspath(__file__)))
handler.log_message = lambda *args: None
http.server.ThreadingHTTPServer(("127.0.0.1", port), handler).serve_forever()
