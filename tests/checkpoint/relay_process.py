"""tcp_relay.py in a process of its own, in front of a test server, steered by its commands."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


class Relay:
    """tcp_relay.py in a process of its own, in front of the test server."""

    def __init__(self, server_port):
        self.process = subprocess.Popen([sys.executable, os.path.join(HERE, "tcp_relay.py"), str(server_port)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def close(self):
        self.process.kill()
        self.process.wait()
