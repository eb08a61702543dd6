"""curl (--ftp-port -) and lftp (ftp:passive-mode off) against the built server: listing,
downloads, uploads, directories and deletes, as a person would use them."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_ftp_common import BINARY, WAIT, FtpServerProcess  # noqa: E402

HELLO = b"Hello from the test server\r\n"


class CurlTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("curl"):
            raise unittest.SkipTest("curl is not installed")
        cls.server = FtpServerProcess(files={"pub/hello.txt": HELLO,
                                             "pub/data.bin": bytes(range(256)) * 4096})
        cls.url = "ftp://demo:demo-pass@127.0.0.1:%d" % cls.server.port
        cls.work = tempfile.TemporaryDirectory(prefix="orvane-curl-")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.work.cleanup()

    def curl(self, *args):
        result = subprocess.run(["curl", "--silent", "--show-error", "--ftp-port", "-",
                                 "--max-time", str(int(WAIT)), *args],
                                capture_output=True, timeout=WAIT + 10)
        self.assertEqual(result.returncode, 0, result.stderr.decode("latin-1"))
        return result.stdout

    def test_list(self):
        listing = self.curl(self.url + "/pub/").decode("latin-1").splitlines()
        self.assertEqual(sorted(l.split()[-1] for l in listing), ["data.bin", "hello.txt"])
        self.assertIn("-rwxrwxrwx     root     <none>      1048576 Jan  1  1998 data.bin",
                      listing)
        names = self.curl("--list-only", self.url + "/pub/").decode("latin-1").split()
        self.assertEqual(sorted(names), ["data.bin", "hello.txt"])

    def test_download(self):
        self.assertEqual(self.curl(self.url + "/pub/hello.txt"), HELLO)
        out = os.path.join(self.work.name, "data.bin")
        self.curl("-o", out, self.url + "/pub/data.bin")
        with open(out, "rb") as f:
            self.assertEqual(f.read(), bytes(range(256)) * 4096)

    def test_upload_then_download(self):
        local = os.path.join(self.work.name, "upload.bin")
        payload = os.urandom(3 << 20)
        with open(local, "wb") as f:
            f.write(payload)
        self.curl("-T", local, self.url + "/pub/")
        with open(os.path.join(self.server.home, "pub", "upload.bin"), "rb") as f:
            self.assertEqual(f.read(), payload)
        self.assertEqual(self.curl(self.url + "/pub/upload.bin"), payload)
        listing = self.curl(self.url + "/pub/").decode("latin-1")
        self.assertIn("     demo     <none>      3145728 Jan  1  1998 upload.bin", listing)
        # A quote command after the transfer removes it again.
        self.curl("-Q", "-DELE upload.bin", self.url + "/pub/hello.txt")
        self.assertFalse(os.path.exists(os.path.join(self.server.home, "pub", "upload.bin")))

    def test_refusals_are_errors(self):
        result = subprocess.run(["curl", "--silent", "--ftp-port", "-", "--max-time", "10",
                                 self.url + "/pub/missing.txt"], capture_output=True,
                                timeout=WAIT)
        self.assertNotEqual(result.returncode, 0)
        result = subprocess.run(["curl", "--silent", "--ftp-port", "-", "--max-time", "10",
                                 "ftp://demo:wrong@127.0.0.1:%d/" % self.server.port],
                                capture_output=True, timeout=WAIT)
        self.assertEqual(result.returncode, 67)  # login denied


class LftpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("lftp"):
            raise unittest.SkipTest("lftp is not installed")
        cls.server = FtpServerProcess(files={"pub/hello.txt": HELLO})
        cls.work = tempfile.TemporaryDirectory(prefix="orvane-lftp-")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.work.cleanup()

    def lftp(self, commands):
        script = ("set ftp:passive-mode off; set net:max-retries 1; set net:timeout 15; "
                  "set cmd:fail-exit yes; set xfer:clobber on; "
                  "open -u demo,demo-pass -p %d 127.0.0.1; %s" % (self.server.port, commands))
        result = subprocess.run(["lftp", "-c", script], capture_output=True, timeout=WAIT * 3,
                                cwd=self.work.name)
        self.assertEqual(result.returncode, 0, (result.stdout + result.stderr).decode("latin-1"))
        return result.stdout.decode("latin-1")

    def test_session(self):
        local = os.path.join(self.work.name, "local.bin")
        payload = os.urandom(1 << 20)
        with open(local, "wb") as f:
            f.write(payload)
        out = self.lftp("ls; cd pub; pwd; ls; get hello.txt -o got.txt; put local.bin; "
                        "mkdir newdir; cd newdir; put local.bin -o inner.bin; cls -1; cd ..; ls")
        self.assertIn("drwxrwxrwx     root     <none>            0 Jan  1  1998 pub", out)
        self.assertIn("/pub", out)
        self.assertIn("-rwxrwxrwx     demo     <none>      1048576 Jan  1  1998 local.bin", out)
        self.assertIn("drwxrwxrwx     demo     <none>            0 Jan  1  1998 newdir", out)
        self.assertIn("\ninner.bin\n", out)
        with open(os.path.join(self.work.name, "got.txt"), "rb") as f:
            self.assertEqual(f.read(), HELLO)
        for path in (("pub", "local.bin"), ("pub", "newdir", "inner.bin")):
            with open(os.path.join(self.server.home, *path), "rb") as f:
                self.assertEqual(f.read(), payload)

        # DELE takes a name in the current directory, so the file goes after a cd.
        out = self.lftp("cd pub/newdir; rm inner.bin; cd ..; rmdir newdir; rm local.bin; cls -1")
        self.assertEqual(out.split(), ["hello.txt"])
        self.assertEqual(sorted(os.listdir(os.path.join(self.server.home, "pub"))),
                         ["hello.txt"])


if __name__ == "__main__":
    if not BINARY:
        raise SystemExit("ORVANE_BINARY is not set")
    unittest.main()
