#!/usr/bin/env python3
"""Terminals whose other end has gone, in the real window against the real back end:
a local shell that exits, and SSH sessions that the server ends (the shell killed, the
connection's server process killed) say so in the terminal, on the card and in the
metrics. (A server that goes silent is a back-end test: it takes the keepalive's
two minutes.)"""
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pagerig import main, wait_until  # noqa: E402
from test_page_ssh import SCREEN, SshServerTest, TerminalTest  # noqa: E402


class LocalShellEnd(TerminalTest):
    def test_shell_that_exits_ends_the_terminal_with_its_status(self):
        page = self.start()
        self.open_local(page)
        self.type_line(page, "exit 3")
        self.wait_screen(page, "Session ended: exit status 3")
        self.type_line(page, "echo after_$((1+1))")  # goes nowhere, and nothing breaks
        page.js_async("setTimeout(arguments[0], 500);")
        screen = page.js(SCREEN)
        self.assertEqual(screen.count("Session ended"), 1)
        self.assertNotIn("after_2", screen)
        page.screenshot("page-ssh-local-ended.png")


class SshSessionEnd(SshServerTest):
    def test_session_ended_on_the_server_says_so(self):
        page = self.start()
        dash = "CPU: \u2013"
        # The shell killed (the server closes the channel), or the server's process of
        # the connection killed (the connection is lost).
        for victim, reason in (("$$", "closed by the server"), ("$PPID", "connection lost (")):
            with self.subTest(victim=victim):
                sid = self.quick_connect(page)
                self.wait_screen(page, "Authenticated.")
                wait_until(lambda: page.text("met-cpu") not in ("", dash), 15, what="CPU figures")
                self.type_line(page, "echo pid_is %s" % victim)
                pids = []

                def seen():
                    for line in page.js(SCREEN).split("\n"):
                        if line.startswith("pid_is ") and line[7:].strip().isdigit():
                            pids.append(int(line[7:]))
                            return True
                    return False
                wait_until(seen, 10, what="the pid")
                os.kill(pids[0], signal.SIGKILL)
                self.wait_screen(page, "Session ended: " + reason)
                wait_until(lambda: self.card_status(page, sid) == "Error", 5, what="card Error")
                self.assertEqual(page.text("met-cpu"), dash)
                page.js_async("setTimeout(arguments[0], 4500);")  # two probe periods
                self.assertEqual(page.text("met-cpu"), dash)
                self.assertEqual(page.js(SCREEN).count("Session ended"), 1)
                page.screenshot("page-ssh-ended-%s.png" % ("shell" if victim == "$$" else "connection"))
                page.click(css='.connection-card[data-id="%s"] .btn-end' % sid)
                page.wait("document.getElementById('ssh-status-text').textContent === 'SSH Idle'", what="SSH Idle")


if __name__ == "__main__":
    main()
