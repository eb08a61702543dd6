"""Real FTP clients in active mode against the built server, as people use them: Python's
ftplib (a session with a 100 MiB round trip, uploads that keep their owner across a restart),
curl (--ftp-port -) and lftp (ftp:passive-mode off)."""

import ftplib
import hashlib
import io
import os
import shutil
import subprocess
import tempfile
import unittest

from hostile_support import GOODBYE, GREETING, WAIT, ClientTestCase, Server, long_line, main

HELLO = b"Hello\r\n"


def connect(server, name="demo", password="demo-pass"):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", server.ftp_port, timeout=WAIT)
    ftp.set_pasv(False)
    if name:
        ftp.login(name, password)
    return ftp


def listed(*args):
    return long_line(*args).decode().rstrip("\r\n")


class RealClients(ClientTestCase):
    @classmethod
    def make_server(cls):
        return Server(files={"pub/hello.txt": HELLO, "pub/docs/readme.txt": b"read me\n"},
                      motd="Welcome to the test server.\n")

    def test_ftplib_session_with_a_100_mib_round_trip(self):
        ftp = connect(self.server, None)
        self.assertEqual(ftp.getwelcome().encode() + b"\r\n", GREETING)
        # (The count includes sessions of the other tests that may still be closing.)
        self.assertRegex(ftp.login("demo", "demo-pass"), r"^230-Welcome to the test server.\n"
                         r"230- \d out of 400 allowed connections in use.\n"
                         r"230 demo user logged in.$")
        ftp.cwd("pub")
        ftp.storlines("STOR text.txt", io.BytesIO(b"one\ntwo\n"))
        self.assertEqual(self.home("pub", "text.txt"), b"one\r\ntwo\r\n")
        data = os.urandom(100 << 20)
        mark = self.server.mark()
        self.assertEqual(ftp.storbinary("STOR big.bin", io.BytesIO(data), blocksize=1 << 20),
                         "226 Transfer complete")
        back = hashlib.sha256()
        self.assertEqual(ftp.retrbinary("RETR big.bin", back.update, blocksize=1 << 20),
                         "226 Transfer complete")
        self.assertTrue(self.server.wait_log_match(" 104857600 bytes received in ", 5, mark))
        with open(os.path.join(self.server.home, "pub", "big.bin"), "rb") as f:
            on_disk = hashlib.file_digest(f, "sha256").digest()
        self.assertEqual({back.digest(), on_disk}, {hashlib.sha256(data).digest()})
        for name in ("big.bin", "text.txt"):
            ftp.delete(name)
        with self.assertRaises(ftplib.error_perm) as caught:
            ftp.cwd("/nowhere")
        self.assertEqual(str(caught.exception), "550 /nowhere; No such file or directory")
        self.assertEqual(ftp.quit().encode() + b"\r\n", GOODBYE.replace(b"\r\n2", b"\n2"))

    def test_curl(self):
        if not shutil.which("curl"):
            self.skipTest("curl is not installed")
        url = "ftp://demo:demo-pass@127.0.0.1:%d/pub/" % self.server.ftp_port

        def curl(*args, status=0):
            result = subprocess.run(["curl", "--silent", "--show-error", "--ftp-port", "-",
                                     "--max-time", str(int(WAIT)), *args],
                                    capture_output=True, timeout=WAIT + 10)
            self.assertEqual(result.returncode, status, result.stderr.decode("latin-1"))
            return result.stdout

        payload = os.urandom(3 << 20)
        curl("-T", self.local("upload.bin", payload), url)
        self.assertTrue(self.home("pub", "upload.bin") == payload)
        self.assertTrue(curl(url + "upload.bin") == payload)
        self.assertEqual(curl(url + "hello.txt"), HELLO)
        self.assertEqual(sorted(curl("--list-only", url).split()),
                         [b"docs", b"hello.txt", b"upload.bin"])
        # A quote command after the transfer removes it again.
        curl("-Q", "-DELE upload.bin", url + "hello.txt")
        self.assertFalse(os.path.exists(os.path.join(self.server.home, "pub", "upload.bin")))
        curl(url + "missing.txt", status=78)  # remote file not found
        curl(url.replace("demo-pass", "wrong"), status=67)  # login denied

    def test_lftp(self):
        if not shutil.which("lftp"):
            self.skipTest("lftp is not installed")

        def lftp(commands):
            script = ("set ftp:passive-mode off; set net:max-retries 1; set net:timeout 15; "
                      "set cmd:fail-exit yes; set xfer:clobber on; open -u demo,demo-pass -p %d "
                      "127.0.0.1; %s" % (self.server.ftp_port, commands))
            result = subprocess.run(["lftp", "-c", script], capture_output=True,
                                    timeout=WAIT * 3, cwd=self.work.name)
            self.assertEqual(result.returncode, 0, (result.stdout + result.stderr).decode())
            return result.stdout.decode("latin-1")

        payload = os.urandom(1 << 20)
        self.local("local.bin", payload)
        out = lftp("ls; cd pub; ls; get hello.txt -o got.txt; put local.bin; mkdir newdir; "
                   "cd newdir; put local.bin -o inner.bin; cls -1; cd ..; ls")
        for line in (listed("d", "rwxrwxrwx", "root", None, 0, "pub"),
                     listed("-", "rwxrwxrwx", "demo", None, 1 << 20, "local.bin"),
                     listed("d", "rwxrwxrwx", "demo", None, 0, "newdir"), "\ninner.bin\n"):
            self.assertIn(line, out)
        with open(self.local("got.txt"), "rb") as f:
            self.assertEqual(f.read(), HELLO)
        for path in (("pub", "local.bin"), ("pub", "newdir", "inner.bin")):
            self.assertTrue(self.home(*path) == payload)
        # DELE takes a name in the current directory, so the file goes after a cd.
        out = lftp("cd pub/newdir; rm inner.bin; cd ..; rmdir newdir; rm local.bin; cls -1")
        self.assertEqual(sorted(out.split()), ["docs/", "hello.txt"])


class Restart(unittest.TestCase):
    def test_uploads_keep_owner_and_flags_across_a_restart(self):
        server = Server()
        self.addCleanup(server.close)
        ftp = connect(server)
        ftp.cwd("pub")
        ftp.storbinary("STOR kept.txt", io.BytesIO(b"kept\n"))
        ftp.mkd("folder")
        ftp.quit()
        self.assertEqual(server.stop(), 0)
        fpl = server.table("fpl.txt").decode().splitlines()
        self.assertIn("\\pub\\kept.txt:-:demo:demo:111111111", fpl)
        self.assertIn("\\pub\\folder:d:demo:demo:111111111", fpl)
        server.start()
        ftp = connect(server, "admin", "admin-pass")
        ftp.cwd("pub")
        lines = []
        ftp.retrlines("LIST", lines.append)
        self.assertIn(listed("-", "rwxrwxrwx", "demo", None, 5, "kept.txt"), lines)
        self.assertIn(listed("d", "rwxrwxrwx", "demo", None, 0, "folder"), lines)
        ftp.quit()


if __name__ == "__main__":
    main()
