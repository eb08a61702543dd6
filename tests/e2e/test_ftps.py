"""FTP over TLS (ftps=1): real clients (curl, lftp, Python's FTP_TLS) in passive and active
mode over IPv4 and IPv6, implicit FTPS, the require_tls policy, and clients that misbehave in
or after the handshake."""

import ftplib
import io
import json
import os
import random
import socket
import ssl
import subprocess
import time
import unittest

from hostile_support import (WAIT, ClientTestCase, Server, expect, free_port, main,
                             pattern_bytes, wait_until)

BIG = pattern_bytes(5 * 1024 * 1024 + 33, 11)
HELLO = b"Hello over TLS\r\n"
FILES = {"pub/hello.txt": HELLO, "pub/big.bin": BIG, "private/secret.txt": b"secret\n"}
HANDSHAKE_MS = 1500


def make_certificate(folder):
    os.makedirs(folder, exist_ok=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-keyout", os.path.join(folder, "key.pem"), "-out",
                    os.path.join(folder, "cert.pem")], check=True, capture_output=True)
    os.chmod(os.path.join(folder, "key.pem"), 0o600)


def ftps_server(extra=None, key_mode=0o600, **kw):
    low = random.randrange(30000, 39000)
    keys = {"ftps": 1, "tls_certificate": "tls/cert.pem", "tls_private_key": "tls/key.pem",
            "passive_ports": "%d-%d" % (low, low + 99), "listen_address": "::"}
    keys.update(extra or {})
    server = Server(files=dict(FILES), extensions=keys, start=False, **kw)
    make_certificate(os.path.join(server.dir, "tls"))
    os.chmod(os.path.join(server.dir, "tls", "key.pem"), key_mode)
    os.environ["ORVANE_TLS_HANDSHAKE_MS"] = str(HANDSHAKE_MS)
    server.start()
    return server


def run(args, stdin=None):
    return subprocess.run(args, input=stdin, capture_output=True, timeout=WAIT * 2)


def slurp(path):
    with open(path, "rb") as f:
        return f.read()


class ReusingFTP_TLS(ftplib.FTP_TLS):
    """Python's FTP_TLS with the data connection resuming the control connection's session,
    as servers that guard their data ports ask."""

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host,
                                            session=self.sock.session)
        return conn, size


def tls_client(cls=ReusingFTP_TLS, host="127.0.0.1", port=None, login=True):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    ftp = cls(context=context, timeout=WAIT)
    ftp.connect(host, port)
    if login:
        ftp.login("demo", "demo-pass")
        ftp.prot_p()
    return ftp


class Clients(ClientTestCase):
    @classmethod
    def make_server(cls):
        return ftps_server({"ftps_implicit_port": 0})

    def url(self, host="127.0.0.1"):
        return "ftp://demo:demo-pass@%s:%d" % (host, self.server.ftp_port)

    def curl(self, *args):
        out = run(["curl", "-sS", "--ssl-reqd", "-k", *args])
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout

    def test_curl_lists_gets_puts_and_resumes_over_ipv4_and_ipv6(self):
        # Passive only: curl 7.87 and 7.88 (Debian 12) start no TLS on an active data
        # connection (their issue 10666); active mode is covered by lftp and Python below.
        for host in ("127.0.0.1", "[::1]"):
            with self.subTest(host=host):
                self.assertIn(b"hello.txt", self.curl(self.url(host) + "/pub/"))
                got = self.local("curl-big")
                self.curl("-o", got, self.url(host) + "/pub/big.bin")
                self.assertEqual(slurp(got), BIG)
                half = self.local("curl-half", BIG[:len(BIG) // 3])
                self.curl("-C", "-", "-o", half, self.url(host) + "/pub/big.bin")
                self.assertEqual(slurp(half), BIG)
                up = self.local("curl-up", BIG[:1234567])
                name = "pub/up-%s.bin" % host.strip("[]").replace(":", "")
                self.curl("-T", up, self.url(host) + "/" + name)
                self.assertEqual(self.home(*name.split("/")), BIG[:1234567])
                # An upload resumed where the server's copy ends.
                self.curl("-C", "-", "-T", self.local("curl-full", BIG),
                          self.url(host) + "/" + name)
                self.assertEqual(self.home(*name.split("/")), BIG)

    def test_lftp_with_protected_data(self):
        up = self.local("lftp-up.bin", BIG[:300000])
        got = self.local("lftp-got.bin")
        for passive in ("on", "off"):
            script = ("set ftp:ssl-force true; set ftp:ssl-protect-data true; "
                      "set ssl:verify-certificate no; set ftp:passive-mode %s; "
                      "ls /pub; get /pub/big.bin -o %s; put %s -o /pub/lftp-%s.bin; bye"
                      % (passive, got, up, passive))
            out = run(["lftp", "-u", "demo,demo-pass", "-p", str(self.server.ftp_port), "-e",
                       script, "127.0.0.1"])
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertIn(b"hello.txt", out.stdout)
            self.assertEqual(slurp(got), BIG)
            self.assertEqual(self.home("pub", "lftp-%s.bin" % passive), BIG[:300000])

    def test_python_ftp_tls_every_data_command(self):
        for host, passive in (("127.0.0.1", True), ("127.0.0.1", False), ("::1", True)):
            with self.subTest(host=host, passive=passive):
                ftp = tls_client(host=host, port=self.server.ftp_port)
                ftp.set_pasv(passive)
                chunks = []
                ftp.retrbinary("RETR /pub/big.bin", chunks.append)
                self.assertEqual(b"".join(chunks), BIG)
                ftp.storbinary("STOR /pub/py.bin", io.BytesIO(BIG[:99999]))
                self.assertEqual(self.home("pub", "py.bin"), BIG[:99999])
                ftp.storbinary("APPE /pub/py.bin", io.BytesIO(b"tail"))
                self.assertEqual(self.home("pub", "py.bin"), BIG[:99999] + b"tail")
                self.assertIn("hello.txt", ftp.nlst("/pub"))
                lines = []
                ftp.retrlines("LIST /pub", lines.append)
                self.assertTrue(any(line.endswith(" hello.txt") for line in lines), lines)
                facts = dict(ftp.mlsd("/pub"))
                self.assertEqual(facts["hello.txt"]["size"], str(len(HELLO)))
                ftp.quit()

    def test_feat_and_tls_replies(self):
        ftp = tls_client(login=False, port=self.server.ftp_port)
        feat = ftp.sendcmd("FEAT")
        for line in (" AUTH TLS", " PBSZ", " PROT"):
            self.assertIn(line + "\n", feat + "\n")
        ftp.login("demo", "demo-pass")
        self.assertTrue(ftp.sendcmd("PBSZ 0").startswith("200"))
        for command, code in (("PROT S", "536"), ("PROT Q", "504"), ("CCC", "534"),
                              ("AUTH TLS", "503")):
            with self.assertRaises(ftplib.error_perm) as caught:
                ftp.sendcmd(command)
            self.assertTrue(str(caught.exception).startswith(code), caught.exception)
        ftp.quit()

    def test_data_connection_must_resume_the_session(self):
        # Python's stock FTP_TLS starts a fresh session on each data connection.
        for passive in (True, False):
            ftp = tls_client(cls=ftplib.FTP_TLS, port=self.server.ftp_port)
            ftp.set_pasv(passive)
            mark = self.server.mark()
            try:
                conn = ftp.transfercmd("RETR /pub/hello.txt")
                try:
                    got = conn.recv(100)
                except (OSError, ssl.SSLError):
                    got = b""
                conn.close()
            except (OSError, ssl.SSLError, ftplib.Error):
                got = b""
            self.assertEqual(got, b"")
            self.assertTrue(ftp.getline().startswith("425"))
            self.assertTrue(self.server.wait_log_match("no TLS session reuse", start=mark))
            # The session goes on.
            self.assertTrue(ftp.voidcmd("NOOP").startswith("200"))
            ftp.quit()

    def test_plaintext_after_prot_p_is_refused(self):
        ftp = tls_client(port=self.server.ftp_port)
        host, port = ftp.makepasv()
        data = socket.create_connection((host, port), timeout=WAIT)
        ftp.putcmd("STOR /pub/plain.txt")
        self.assertTrue(ftp.getline().startswith("150"))
        data.sendall(b"this is not TLS\r\n" * 100)
        data.shutdown(socket.SHUT_WR)
        self.assertTrue(ftp.getline().startswith("425"))
        data.close()
        self.assertFalse(os.path.exists(os.path.join(self.server.home, "pub", "plain.txt")))
        self.assertTrue(ftp.voidcmd("NOOP").startswith("200"))
        ftp.quit()


class Policies(unittest.TestCase):
    def test_session_reuse_off_serves_clients_that_cannot(self):
        server = ftps_server({"tls_session_reuse": 0})
        try:
            ftp = tls_client(cls=ftplib.FTP_TLS, port=server.ftp_port)
            chunks = []
            ftp.retrbinary("RETR /pub/big.bin", chunks.append)
            self.assertEqual(b"".join(chunks), BIG)
            ftp.quit()
        finally:
            server.close()

    def test_require_tls_refuses_clear_logins_and_data_alike(self):
        server = ftps_server({"require_tls": 1})
        try:
            replies = []
            for user in ("demo", "nobody-here"):
                ftp = ftplib.FTP()
                ftp.connect("127.0.0.1", server.ftp_port, timeout=WAIT)
                with self.assertRaises(ftplib.error_perm) as caught:
                    ftp.sendcmd("USER " + user)
                replies.append(str(caught.exception))
                ftp.close()
            # The same answer for an account that exists and one that does not.
            self.assertEqual(replies[0], replies[1])
            self.assertTrue(replies[0].startswith("530"), replies)

            ftp = tls_client(port=server.ftp_port, login=False)
            ftp.login("demo", "demo-pass")
            with self.assertRaises(ftplib.error_perm) as caught:
                ftp.nlst("/pub")
            self.assertTrue(str(caught.exception).startswith("521"), caught.exception)
            ftp.prot_p()
            self.assertIn("hello.txt", ftp.nlst("/pub"))
            ftp.quit()
        finally:
            server.close()

    def test_key_readable_by_others_keeps_ftps_off(self):
        server = ftps_server(key_mode=0o644)
        try:
            self.assertTrue(server.wait_log_match(r"^FTPS - Disabled: .*can be read by others"))
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", server.ftp_port, timeout=WAIT)
            with self.assertRaises(ftplib.error_perm):
                ftp.sendcmd("AUTH TLS")
            ftp.close()
        finally:
            server.close()

    def test_implicit_port(self):
        port = free_port()  # a random port could be one an outgoing connection holds
        server = ftps_server({"ftps_implicit_port": port})
        try:
            self.assertTrue(server.wait_log("  FTPS - Ok.  port %d" % port))
            out = run(["curl", "-sS", "-k", "ftps://demo:demo-pass@127.0.0.1:%d/pub/big.bin"
                       % port])
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertEqual(out.stdout, BIG)
            out = run(["curl", "-sS", "-k", "-T", "-",
                       "ftps://demo:demo-pass@127.0.0.1:%d/pub/implicit.txt" % port],
                      stdin=HELLO)
            self.assertEqual(out.returncode, 0, out.stderr)
            with open(os.path.join(server.home, "pub", "implicit.txt"), "rb") as f:
                self.assertEqual(f.read(), HELLO)
        finally:
            server.close()


class Hostile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ftps_server(maxusers=250)

    @classmethod
    def tearDownClass(cls):
        # The orderly exit, where a sanitizer build reports what leaked.
        status = cls.server.stop()
        reports = cls.server.sanitizer_reports()
        cls.server.close()
        if status != 0 or reports:
            raise AssertionError("exit status %r, sanitizer: %r" % (status, reports[:5]))

    def auth(self):
        s = socket.create_connection(("127.0.0.1", self.server.ftp_port), timeout=WAIT)
        f = s.makefile("rb")
        f.readline()
        s.sendall(b"AUTH TLS\r\n")
        expect(f.readline()[:4], b"234 ", "AUTH TLS")
        return s, f

    def honest_round(self):
        ftp = tls_client(port=self.server.ftp_port)
        chunks = []
        ftp.retrbinary("RETR /pub/hello.txt", chunks.append)
        ftp.quit()
        return b"".join(chunks)

    def test_garbage_and_stalls_cost_only_their_own_sessions(self):
        threads, fds = self.server.thread_count(), self.server.fd_count()
        mark = self.server.mark()
        garbage, _ = self.auth()
        garbage.sendall(b"\x16\x03\x01\x00\x05hello" + os.urandom(300))
        stalled, _ = self.auth()
        # 200 clients that begin a handshake and stop in the middle of it.
        outgoing = ssl.MemoryBIO()
        tls = ssl.create_default_context().wrap_bio(ssl.MemoryBIO(), outgoing)
        try:
            tls.do_handshake()
        except ssl.SSLWantReadError:
            pass
        hello = outgoing.read()
        halfway = []
        for _ in range(200):
            s, _ = self.auth()
            s.sendall(hello[:len(hello) // 2])
            halfway.append(s)
        # Meanwhile an honest client is served as usual.
        started = time.monotonic()
        self.assertEqual(self.honest_round(), HELLO)
        self.assertLess(time.monotonic() - started, 10)
        # Every one of them ends with the handshake's time-out; nothing stays behind.
        self.assertTrue(self.server.wait_log_match("TLS handshake failed", start=mark))
        self.assertTrue(wait_until(lambda: len([l for l in self.server.log_since(mark)
                                                if "TLS handshake failed" in l]) >= 202))
        for s in halfway + [garbage, stalled]:
            s.close()
        self.assertTrue(self.server.wait_quiet(threads, fds), (self.server.thread_count(),
                                                               self.server.fd_count()))
        self.assertEqual(self.honest_round(), HELLO)
        self.assertEqual(self.server.sanitizer_reports(), [])

    def test_clear_text_sent_after_auth_is_not_taken_as_protected(self):
        s = socket.create_connection(("127.0.0.1", self.server.ftp_port), timeout=WAIT)
        f = s.makefile("rb")
        f.readline()
        # A command injected behind AUTH in the same packet must not run after the handshake.
        s.sendall(b"AUTH TLS\r\nDELE /pub/hello.txt\r\n")
        expect(f.readline()[:4], b"234 ", "AUTH TLS")
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        t = ctx.wrap_socket(s)
        t.sendall(b"NOOP\r\n")
        self.assertTrue(t.recv(100).startswith(b"200"))
        self.assertTrue(os.path.exists(os.path.join(self.server.home, "pub", "hello.txt")))
        t.close()


@unittest.skipUnless(os.path.exists("/usr/bin/testssl"), "testssl.sh is not installed")
class Scan(unittest.TestCase):
    """testssl.sh against the explicit port: protocols, cipher categories, forward secrecy and
    the known vulnerabilities (about a minute)."""

    def test_no_old_protocol_weak_cipher_or_known_vulnerability(self):
        server = ftps_server()
        try:
            report = os.path.join(server.dir, "testssl.json")
            out = subprocess.run(["/usr/bin/testssl", "--starttls", "ftp", "-p", "-s", "-f", "-U",
                                  "--warnings", "off", "--quiet", "--color", "0", "--jsonfile",
                                  report, "127.0.0.1:%d" % server.ftp_port],
                                 capture_output=True, timeout=600)
            with open(report) as f:
                findings = json.load(f)
            self.assertTrue(findings, out.stdout[-2000:])
            bad = [x for x in findings
                   if x.get("severity") in ("LOW", "MEDIUM", "HIGH", "CRITICAL")]
            self.assertEqual(bad, [])
            offered = {x["id"]: x["finding"] for x in findings}
            for old in ("SSLv2", "SSLv3", "TLS1", "TLS1_1"):
                self.assertIn("not offered", offered[old], old)
            self.assertIn("offered", offered["TLS1_2"])
            self.assertIn("offered", offered["TLS1_3"])
        finally:
            server.close()


if __name__ == "__main__":
    main()
