"""The SSH listener end to end with real clients (OpenSSH's ssh with sshpass, paramiko,
ssh-audit): the shell on a PTY gives the same bytes as over Telnet, one command runs and
reports its exit status, password and key logins go through the same accounting and defence,
only modern algorithms are offered, and hostile connections neither stop honest sessions nor
the server."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import paramiko

from hostile_support import (DEFAULT_USERS, LINES, Conn, Server, expect, main, raise_fd_limit,
                             shell, wait_until)

USERS = DEFAULT_USERS + (("ftponly", "ftponly-pass", 113, 5, 4),
                         ("shellonly", "shellonly-pass", 114, 5, 8))
SSH_OPTS = ["-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=20"]


def client(server, user="demo", password="demo-pass", **kw):
    c = paramiko.SSHClient()
    c.set_missing_host_key_policy(paramiko.AutoAddPolicy())
    c.connect("127.0.0.1", server.ssh_port, user, password, allow_agent=False,
              look_for_keys=False, timeout=20, banner_timeout=20, auth_timeout=20, **kw)
    return c


def read_until(channel, text, limit=20):
    out = b""
    end = time.monotonic() + limit
    channel.settimeout(0.5)
    while not out.endswith(text):
        if time.monotonic() > end:
            raise AssertionError("waited for %r; had %r" % (text, out[-400:]))
        try:
            data = channel.recv(65536)
        except socket.timeout:
            continue
        if not data:
            raise AssertionError("closed while waiting for %r; had %r" % (text, out[-400:]))
        out += data
    return out


def pty_shell(server, user="demo", password="demo-pass"):
    c = client(server, user, password)
    ch = c.get_transport().open_session()
    ch.get_pty()
    ch.invoke_shell()
    return c, ch


class SshClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(ssh=True, users=USERS, dirs=("pub/docs",),
                            files={"pub/readme.txt": b"hello\r\n", "pub/long.txt": LINES})
        cls.home_dir = tempfile.TemporaryDirectory(prefix="orvane-ssh-home-")
        cls.env = dict(os.environ, HOME=cls.home_dir.name)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.home_dir.cleanup()

    def openssh(self, args, password="demo-pass", user="demo", stdin=b"", tty=False):
        argv = ["sshpass", "-p", password, "ssh"] + SSH_OPTS + (["-tt"] if tty else []) + [
            "-p", str(self.server.ssh_port), "%s@127.0.0.1" % user] + args
        return subprocess.run(argv, input=stdin, capture_output=True, timeout=60, env=self.env)

    def test_pty_shell_gives_the_telnet_shell_bytes(self):
        commands = ["pwd", "cd pub", "ls", "mkdir \\private\\x", "cd \\private", "bogus word",
                    "whoami", "more readme.txt"]
        tel = shell(self.server)
        c, ch = pty_shell(self.server)
        try:
            first = read_until(ch, b"# ")
            self.assertRegex(first, rb"^demo - \d+ out of 400 allowed connections in use\.\r\n# $")
            for command in commands:
                tel.send(command + "\r\n")
                want = tel.read_until(b"# ")
                ch.send(command + "\r")
                got = read_until(ch, b"# ")
                expect(got, want, command)
            ch.send("exit\r")
            self.assertEqual(ch.recv_exit_status(), 0)
        finally:
            c.close()
            tel.close()

    def test_openssh_tty_session_and_refusal_text(self):
        r = self.openssh([], stdin=b"pwd\ncd \\private\nbogus\nexit\n", tty=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout
        # Typed ahead, as over Telnet: the echo of every line comes first, then the answers.
        self.assertRegex(out, rb"^demo - \d+ out of 400 allowed connections in use\.\r\n# ")
        expect(out.split(b"use.\r\n# ", 1)[1], b"pwd\r\ncd \\private\r\nbogus\r\nexit\r\n"
               b"\\\r\n# \\private: permission denied\r\n# bogus: not found\r\n# ", "session")

    def test_exec_output_and_status(self):
        listing = self.openssh(["ls"])
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertIn(b" pub\r\n", listing.stdout)
        self.assertNotIn(b"# ", listing.stdout)
        self.assertNotIn(b"allowed connections", listing.stdout)
        # Without input the pager goes on by itself: the whole text comes.
        paged = self.openssh(["more", "\\pub\\long.txt"])
        self.assertEqual(paged.returncode, 0, paged.stderr)
        for n in (0, 99):
            self.assertIn(b"line %03d" % n, paged.stdout)
        for command, status, output in (("pwd", 0, b"\\\r\n"),
                                        ("bogus", 127, b"bogus: not found\r\n"),
                                        ("cd nothere", 1, None),
                                        ("exit", 0, b"")):
            r = self.openssh([command])
            self.assertEqual(r.returncode, status, (command, r.stdout, r.stderr))
            if output is not None:
                self.assertEqual(r.stdout, output, command)

    def test_rights_and_login_limit(self):
        # An account without the Telnet IN right gets no shell, but it may log in (for SFTP).
        c = client(self.server, "ftponly", "ftponly-pass")
        try:
            ch = c.get_transport().open_session()
            with self.assertRaises(paramiko.SSHException):
                ch.exec_command("pwd")
        finally:
            c.close()
        # The SFTP subsystem needs the Ftp IN right; no other subsystem exists.
        for user, name, allowed in (("ftponly", "sftp", True), ("shellonly", "sftp", False),
                                    ("demo", "nonesuch", False)):
            c = client(self.server, user, user + "-pass" if user != "demo" else "demo-pass")
            try:
                ch = c.get_transport().open_session()
                if allowed:
                    ch.invoke_subsystem(name)
                else:
                    with self.assertRaises(paramiko.SSHException):
                        ch.invoke_subsystem(name)
            finally:
                c.close()
        # "limited" may hold one login at a time, whichever service it comes through.
        first, ch = pty_shell(self.server, "limited", "limited-pass")
        try:
            read_until(ch, b"# ")
            with self.assertRaises(paramiko.AuthenticationException):
                client(self.server, "limited", "limited-pass")
            self.assertTrue(self.server.wait_log_match(r"max \(1\) connections in use"))
        finally:
            first.close()
        time.sleep(0.5)
        again = client(self.server, "limited", "limited-pass")
        again.close()

    def test_session_is_listed_by_who(self):
        c, ch = pty_shell(self.server, "admin", "admin-pass")
        try:
            read_until(ch, b"# ")
            tel = shell(self.server)
            tel.send("who\r\n")
            listing = tel.read_until(b"# ")
            tel.close()
            self.assertIn(b"admin", listing)
            self.assertIn(b"127.0.0.1", listing)
        finally:
            c.close()

    def test_public_key_login(self):
        key = os.path.join(self.home_dir.name, "id_ed25519")
        if not os.path.exists(key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key],
                           check=True, timeout=30)
        base = ["ssh"] + SSH_OPTS + ["-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-i",
                                     key, "-p", str(self.server.ssh_port)]
        refused = subprocess.run(base + ["demo@127.0.0.1", "pwd"], capture_output=True,
                                 timeout=60, env=self.env)
        self.assertEqual(refused.returncode, 255)
        os.makedirs(os.path.join(self.server.dir, "authorized_keys"), exist_ok=True)
        with open(key + ".pub") as f, \
                open(os.path.join(self.server.dir, "authorized_keys", "demo"), "w") as out:
            out.write("# demo's keys\n" + f.read())
        ok = subprocess.run(base + ["demo@127.0.0.1", "pwd"], capture_output=True, timeout=60,
                            env=self.env)
        self.assertEqual((ok.returncode, ok.stdout), (0, b"\\\r\n"), ok.stderr)
        other = subprocess.run(base + ["admin@127.0.0.1", "pwd"], capture_output=True,
                               timeout=60, env=self.env)
        self.assertEqual(other.returncode, 255)

    def test_host_key_file(self):
        path = os.path.join(self.server.dir, "ssh_host_ed25519_key")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        with open(path) as f:
            self.assertTrue(f.read().startswith("-----BEGIN OPENSSH PRIVATE KEY-----"))

    def test_ssh_audit_finds_nothing_weak(self):
        r = subprocess.run(["ssh-audit", "-n", "-p", str(self.server.ssh_port), "127.0.0.1"],
                           capture_output=True, text=True, timeout=120)
        out = r.stdout
        self.assertIn("(kex) curve25519-sha256", out)
        self.assertNotIn("[fail]", out)
        # The only remark is the strict key exchange marker (the Terrapin defence), which this
        # version of the scanner does not know yet.
        warnings = [line for line in out.splitlines() if "[warn]" in line]
        self.assertEqual([w for w in warnings if "kex-strict-s-v00@openssh.com" not in w], [],
                         out)
        for weak in ("sha1", "cbc", "group1", "(cve)"):
            self.assertNotIn(weak, out)


class SshHostile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        raise_fd_limit()
        cls.server = Server(ssh=True, maxusers=400,
                            extensions={"ban_after": "5", "ban_seconds": "60", "auth_log": "1"})

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def honest_exec(self):
        c = client(self.server, "honestt", "honest-tel")
        try:
            _, out, _ = c.exec_command("pwd", timeout=20)
            self.assertEqual(out.read(), b"\\\r\n")
            self.assertEqual(out.channel.recv_exit_status(), 0)
        finally:
            c.close()

    def test_garbage_stalled_and_crowds_leave_honest_sessions_alone(self):
        s = self.server
        garbage = Conn(s.ssh_port)
        garbage.send(b"GET / HTTP/1.0\r\n\r\n" + os.urandom(4000))
        garbage.read_to_close()
        garbage.close()
        # Stops after its version line, in the middle of the key exchange.
        stalled = Conn(s.ssh_port)
        stalled.send(b"SSH-2.0-stalling\r\n")
        crowd = [Conn(s.ssh_port) for _ in range(200)]
        began = time.monotonic()
        self.honest_exec()
        shell_client, ch = pty_shell(s, "honestt", "honest-tel")
        read_until(ch, b"# ")
        # The stalled connection is closed by the login time limit; the shell goes on.
        stalled.read_to_close(limit=45)
        self.assertLess(time.monotonic() - began, 45)
        ch.send("pwd\r")
        expect(read_until(ch, b"# "), b"pwd\r\n\\\r\n# ", "shell after the crowd")
        shell_client.close()
        for c in crowd:
            c.close()
        self.assertTrue(s.alive())
        self.assertEqual(s.sanitizer_reports(), [])

    def test_three_wrong_passwords_end_the_connection_and_are_counted(self):
        s = self.server
        start = s.mark()
        t = paramiko.Transport(("127.0.0.1", s.ssh_port))
        t.banner_timeout = 20
        t.start_client(timeout=20)
        for _ in range(3):
            with self.assertRaises((paramiko.AuthenticationException, paramiko.SSHException,
                                    EOFError)):
                t.auth_password("demo", "wrong", fallback=False)
        self.assertTrue(wait_until(lambda: not t.is_active(), 10))
        t.close()
        lines = s.log_since(start)
        self.assertEqual(sum("Login failure for user (demo)" in l for l in lines), 3, lines)
        self.assertEqual(sum(bool(re.search(r"Login failure from 127\.0\.0\.1 service \S+ "
                                            r"user \(demo\)$", l)) for l in lines), 3, lines)
        self.assertTrue(s.wait_log_match(r"^SSH Close port \d+$", start=start))
        self.honest_exec()

    def test_stop_ends_every_session_promptly(self):
        s = Server(ssh=True)
        try:
            c, ch = pty_shell(s)
            read_until(ch, b"# ")
            idle = Conn(s.ssh_port)  # not even a version line
            began = time.monotonic()
            self.assertEqual(s.stop(limit=30), 0)
            self.assertLess(time.monotonic() - began, 10)
            c.close()
            idle.close()
            self.assertEqual(s.sanitizer_reports(), [])
        finally:
            s.close()


class SshServiceKeys(unittest.TestCase):
    def test_a_full_server_turns_ssh_away_too(self):
        s = Server(ssh=True, maxusers=1)
        try:
            tel = shell(s)
            start = s.mark()
            c = Conn(s.ssh_port)
            self.assertEqual(c.read_to_close(limit=10), b"")
            c.close()
            self.assertTrue(s.wait_log_match(r"^SSH Close port \d+ \(Server Full\)$", start=start))
            tel.close()
        finally:
            s.close()

    def test_without_the_key_nothing_listens_or_is_logged(self):
        s = Server()
        try:
            self.assertFalse(any("SSH" in line for line in s.log_since()))
            self.assertFalse(os.path.exists(os.path.join(s.dir, "ssh_host_ed25519_key")))
        finally:
            s.close()


if __name__ == "__main__":
    main()
