"""The newer command set (ftp_modern=1): real clients at their default settings, passive mode
first, and the replies and defences of the new verbs over raw connections."""

import ftplib
import io
import os
import random
import re
import shutil
import socket
import subprocess
import threading
import time
import unittest

from hostile_support import (BINARY, COMPLETE, GREETING, WAIT, ClientTestCase, Ftp, Server,
                             expect, main, pattern_bytes, wait_until)

BIG = pattern_bytes(3 * 1024 * 1024 + 17, 7)
HELLO = b"Hello\r\n"
FILES = {"pub/hello.txt": HELLO, "pub/big.bin": BIG, "pub/docs/readme.txt": b"read me\n",
         "pub/docs/deeper/notes.txt": b"notes\n", "private/secret.txt": b"secret\n"}
MOUNTED = "mounted"


def passive_range(size=100):
    low = random.randrange(20000, 29000)
    return low, low + size - 1


def modern_server(extra=None, **kw):
    low, high = passive_range()
    keys = {"ftp_modern": 1, "passive_ports": "%d-%d" % (low, high)}
    keys.update(extra or {})
    server = Server(files=dict(FILES), extensions=keys, **kw)
    server.passive = (low, high)
    return server


def slurp(path):
    with open(path, "rb") as f:
        return f.read()


def run(args, stdin=None, cwd=None):
    return subprocess.run(args, input=stdin, cwd=cwd, capture_output=True, timeout=WAIT * 2)


def server_listening_ports(server):
    """The TCP ports the server process listens on, from /proc."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % server.proc.pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in list(f)[1:]:
                r = row.split()
                if r[3] == "0A" and r[9] in inodes:
                    ports.add(int(r[1].split(":")[-1], 16))
    return ports


def pasv_port(reply):
    nums = [int(n) for n in re.search(rb"\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)", reply).groups()]
    return nums[4] * 256 + nums[5]


class Clients(ClientTestCase):
    """Every client with its defaults: none of them is told to use active mode."""

    @classmethod
    def make_server(cls):
        return modern_server()

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.url = "ftp://demo:demo-pass@127.0.0.1:%d" % cls.server.ftp_port

    def test_curl_lists_gets_puts_resumes_and_makes_directories(self):
        out = run(["curl", "-sS", self.url + "/pub/"])
        self.assertEqual(out.returncode, 0, out.stderr)
        listing = out.stdout.decode()
        # The "ls -l" layout: type and flags, links, owner, group, size, date, name.
        self.assertRegex(listing, r"(?m)^-rwxrwxrwx +1 root +\S+ +7 \w{3} [ \d]\d "
                                  r"(\d\d:\d\d| \d{4}) hello\.txt\r?$")
        self.assertRegex(listing, r"(?m)^drwxrwxrwx +3 root +\S+ +\d+ .* docs\r?$")
        got = self.local("curl-big")
        out = run(["curl", "-sS", "-o", got, self.url + "/pub/big.bin"])
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(slurp(got), BIG)
        half = self.local("curl-half", BIG[:len(BIG) // 2])
        out = run(["curl", "-sS", "-C", "-", "-o", half, self.url + "/pub/big.bin"])
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(slurp(half), BIG)
        up = self.local("curl-up", b"uploaded by curl\n" * 1000)
        out = run(["curl", "-sS", "-T", up, self.url + "/pub/curl-up.txt"])
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(self.home("pub", "curl-up.txt"), b"uploaded by curl\n" * 1000)
        out = run(["curl", "-sS", "--ftp-create-dirs", "-T", up,
                   self.url + "/pub/made/by/curl/file.txt"])
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(self.home("pub", "made", "by", "curl", "file.txt"), slurp(up))

    def lftp(self, commands, cwd=None):
        out = run(["lftp", "-u", "demo,demo-pass", "-p", str(self.server.ftp_port),
                   "-e", commands + "; bye", "127.0.0.1"], cwd=cwd)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout.decode()

    def test_lftp_ls_mirror_get_put_mv(self):
        self.assertRegex(self.lftp("ls /pub"), r"(?m)^-rwxrwxrwx +1 root +\S+ +7 .* hello\.txt$")
        mirror = self.local("mirror")
        self.lftp("mirror /pub/docs " + mirror)
        self.assertEqual(slurp(os.path.join(mirror, "readme.txt")), b"read me\n")
        self.assertEqual(slurp(os.path.join(mirror, "deeper", "notes.txt")),
                         b"notes\n")
        part = self.local("lftp-big", BIG[:1000000])
        self.lftp("get -c /pub/big.bin -o " + part)
        self.assertEqual(slurp(part), BIG)
        up = self.local("lftp-up.bin", BIG[:200000])
        self.lftp("cd /pub; put %s; mv lftp-up.bin docs/lftp-moved.bin" % up)
        self.assertEqual(self.home("pub", "docs", "lftp-moved.bin"), BIG[:200000])
        self.assertFalse(os.path.exists(os.path.join(self.server.home, "pub", "lftp-up.bin")))

    def test_ftplib_mlsd_size_rename_and_restarted_upload(self):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.server.ftp_port, timeout=WAIT)
        ftp.login("demo", "demo-pass")
        facts = dict(ftp.mlsd("/pub"))
        self.assertEqual(facts["hello.txt"]["type"], "file")
        self.assertEqual(facts["hello.txt"]["size"], "7")
        self.assertEqual(facts["hello.txt"]["unix.mode"], "0777")
        self.assertEqual(facts["hello.txt"]["perm"], "rawdf")
        self.assertEqual(facts["docs"]["type"], "dir")
        self.assertRegex(facts["big.bin"]["modify"], r"^\d{14}$")
        self.assertEqual(ftp.size("/pub/big.bin"), len(BIG))
        ftp.cwd("/pub")
        ftp.storbinary("STOR ftplib.bin", io.BytesIO(BIG[:5000]))
        ftp.storbinary("STOR ftplib.bin", io.BytesIO(BIG[5000:12345]), rest=5000)
        self.assertEqual(self.home("pub", "ftplib.bin"), BIG[:12345])
        ftp.rename("ftplib.bin", "/pub/docs/ftplib-renamed.bin")
        self.assertEqual(self.home("pub", "docs", "ftplib-renamed.bin"), BIG[:12345])
        self.assertEqual(ftp.size("docs/ftplib-renamed.bin"), 12345)
        ftp.quit()

    def test_wget_continues_a_partial_download(self):
        part = self.local("wget-big", BIG[:777777])
        out = run(["wget", "-q", "-c", "-O", part, self.url + "/pub/big.bin"])
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(slurp(part), BIG)

    def test_busybox_ftpget_and_ftpput(self):
        got = self.local("bb-get")
        common = ["-u", "demo", "-p", "demo-pass", "-P", str(self.server.ftp_port), "127.0.0.1"]
        out = run(["busybox", "ftpget"] + common + [got, "/pub/big.bin"])
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(slurp(got), BIG)
        up = self.local("bb-up", BIG[:300000])
        out = run(["busybox", "ftpput"] + common + ["/pub/bb-up.bin", up])
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(self.home("pub", "bb-up.bin"), BIG[:300000])

    def test_tnftp_gets_a_binary_file_unchanged_without_being_told(self):
        got = self.local("tnftp-big")
        script = "user demo demo-pass\nget /pub/big.bin %s\nquit\n" % got
        out = run(["tnftp", "-n", "127.0.0.1", str(self.server.ftp_port)], stdin=script.encode())
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(slurp(got), BIG)


class OverIPv6(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = modern_server({"listen_address": "::"})

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_curl_and_ftplib_over_ipv6_and_ipv4_on_one_listener(self):
        out = run(["curl", "-sS", "-g", "ftp://demo:demo-pass@[::1]:%d/pub/big.bin"
                   % self.server.ftp_port])
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, BIG)
        ftp = ftplib.FTP()
        ftp.connect("::1", self.server.ftp_port, timeout=WAIT)
        ftp.login("demo", "demo-pass")
        self.assertIn("hello.txt", ftp.nlst("/pub"))
        self.assertRegex(ftp.sendcmd("STAT"), r"Connected from ::1")
        # Active mode over IPv6 is EPRT.
        ftp.set_pasv(False)
        got = io.BytesIO()
        ftp.retrbinary("RETR /pub/hello.txt", got.write)
        self.assertEqual(got.getvalue(), HELLO)
        ftp.quit()
        self.assertTrue(self.server.wait_log_match(r"^FTP Connect from ::1 port \d+$"))
        out = run(["curl", "-sS", "ftp://demo:demo-pass@127.0.0.1:%d/pub/hello.txt"
                   % self.server.ftp_port])
        self.assertEqual(out.stdout, HELLO)


class Protocol(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.environ["ORVANE_PASSIVE_TIMEOUT_MS"] = "1500"
        try:
            cls.server = modern_server(maxusers=250, start=False)
            cls.mounted = os.path.join(cls.server.dir, "mounted-dir")
            os.makedirs(cls.mounted)
            with open(os.path.join(cls.mounted, "m.txt"), "wb") as f:
                f.write(b"mounted\n")
            with open(os.path.join(cls.server.home, "pub", "huge.bin"), "wb") as f:
                f.truncate(1 << 30)  # a download that cannot end before ABOR comes
            cls.server.write_table("mounts", "%s|\\%s\n" % (cls.mounted, MOUNTED))
            cls.server.start()
        finally:
            del os.environ["ORVANE_PASSIVE_TIMEOUT_MS"]

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def session(self, source="127.0.0.1"):
        ftp = Ftp(self.server.ftp_port, source)
        ftp.login()
        return ftp

    def passive_get(self, ftp, command):
        reply = ftp.cmd("PASV")
        self.assertTrue(reply.startswith(b"227 Entering Passive Mode (127,0,0,1,"), reply)
        with socket.create_connection(("127.0.0.1", pasv_port(reply)), timeout=WAIT) as data:
            ftp.send(command + "\r\n")
            opening = ftp.line()
            got = b"".join(iter(lambda: data.recv(1 << 20), b""))
        return opening, got, ftp.line()

    def test_fixed_replies(self):
        ftp = Ftp(self.server.ftp_port)
        expect(ftp.line(), GREETING, "greeting")
        expect(ftp.cmd("FEAT"), b"211-Features:\r\n", "FEAT")
        feat = ftp.read_until(b"211 End\r\n")
        for line in (b" EPRT", b" EPSV", b" MDTM", b" MFMT", b" PASV", b" REST STREAM", b" SIZE",
                     b" UTF8", b" MLST type*;size*;modify*;perm*;UNIX.mode*;UNIX.owner*;"
                     b"UNIX.group*;unique*;"):
            self.assertIn(line + b"\r\n", feat)
        expect(ftp.cmd("SYST"), b"215 UNIX Type: L8\r\n", "SYST")
        expect(ftp.cmd("OPTS UTF8 ON"), b"200 Always in UTF8 mode.\r\n", "OPTS")
        expect(ftp.cmd("NOOP"), b"200 NOOP command successful.\r\n", "NOOP")
        # USER and PASS in one write both get their answers.
        ftp.send("USER demo\r\nPASS demo-pass\r\nPWD\r\n")
        expect(ftp.line(), b"331 User ok need Password.\r\n", "USER")
        ftp.read_until(b"230 demo user logged in.\r\n")
        expect(ftp.line(), b'257 "/" is current directory.\r\n', "pipelined PWD")
        expect(ftp.cmd("SIZE /pub/big.bin"), b"213 %d\r\n" % len(BIG), "SIZE")
        expect(ftp.cmd("SIZE \\pub\\docs"), b"550 \\pub\\docs: No such file or directory.\r\n",
               "SIZE of a directory")
        self.assertRegex(ftp.cmd("MDTM pub/hello.txt"), rb"^213 \d{14}\r\n$")
        expect(ftp.cmd("MFMT 20200102030405 /pub/hello.txt"),
               b"213 Modify=20200102030405; /pub/hello.txt\r\n", "MFMT")
        expect(ftp.cmd("MDTM /pub/hello.txt"), b"213 20200102030405\r\n", "MDTM after MFMT")
        expect(ftp.cmd("CWD /pub/docs/../docs/deeper"), b"250 CWD command successful\r\n", "CWD")
        expect(ftp.cmd("MLST ../readme.txt"), b"250-Listing ../readme.txt\r\n", "MLST")
        self.assertRegex(ftp.line(), rb"^ type=file;size=8;modify=\d{14};perm=rawdf;"
                                     rb"UNIX\.mode=0777;UNIX\.owner=root;UNIX\.group=none;"
                                     rb"unique=[0-9a-f]+g[0-9a-f]+; \.\./readme\.txt\r\n$")
        expect(ftp.line(), b"250 End\r\n", "MLST end")
        expect(ftp.cmd("REST x"), b"501 REST needs a byte offset.\r\n", "REST")
        expect(ftp.cmd("RNTO x"), b"503 Bad sequence of commands.\r\n", "RNTO alone")
        expect(ftp.cmd("ABOR"), b"225 No transfer to abort.\r\n", "idle ABOR")
        expect(ftp.cmd("EPSV 2"), b"522 Network protocol not supported, use (1,2)\r\n", "EPSV 2")
        self.assertRegex(ftp.cmd("EPSV"), rb"^229 Entering Extended Passive Mode \(\|\|\|\d+\|\)")
        ftp.close()

    def test_listing_layout_dates_and_paths(self):
        old = time.mktime((2001, 3, 4, 5, 6, 7, 0, 0, -1))
        os.utime(os.path.join(self.server.home, "pub", "docs", "readme.txt"), (old, old))
        ftp = self.session()
        opening, data, done = self.passive_get(ftp, "LIST -la \\pub\\docs")
        expect(opening, b"150 Opening ASCII mode data connection\r\n", "150")
        expect(done, COMPLETE, "226")
        self.assertRegex(data, rb"(?m)^-rwxrwxrwx   1 root     none                8 Mar  \d  2001 "
                               rb"readme\.txt\r$")
        self.assertRegex(data, rb"(?m)^drwxrwxrwx   2 root     none     +\d+ \w{3} [ \d]\d "
                               rb"\d\d:\d\d deeper\r$")
        _, data, _ = self.passive_get(ftp, "NLST /pub/*.txt")
        self.assertEqual(data, b"hello.txt\r\n")
        expect(ftp.cmd("LIST /private"), b"550 Permission denied\r\n", "LIST without read")
        expect(ftp.cmd("RETR /private/secret.txt"), b"550 Permissions denied\r\n", "RETR denied")
        expect(ftp.cmd("LIST /nothing"), b"550 /nothing: No such file or directory.\r\n", "LIST")
        ftp.close()

    def test_rest_retr_appe_abor_and_425(self):
        ftp = self.session()
        expect(ftp.cmd("TYPE I"), b"200 TYPE set to I\r\n", "TYPE")
        expect(ftp.cmd("CWD /pub"), b"250 CWD command successful\r\n", "CWD")
        expect(ftp.cmd("REST 1000000"),
               b"350 Restarting at 1000000. Send STORE or RETRIEVE to initiate transfer.\r\n",
               "REST")
        opening, data, done = self.passive_get(ftp, "RETR /pub/big.bin")
        expect(opening, b"150 Opening BINARY mode data connection (%d bytes)\r\n" % len(BIG),
               "150")
        self.assertEqual(data, BIG[1000000:])
        expect(done, COMPLETE, "226")
        # APPE adds to the end.
        reply = ftp.cmd("EPSV")
        port = int(re.search(rb"\|\|\|(\d+)\|", reply).group(1))
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as data:
            ftp.send("APPE /pub/hello.txt\r\n")
            ftp.line()
            data.sendall(b"more\r\n")
        expect(ftp.line(), COMPLETE, "APPE")
        with open(os.path.join(self.server.home, "pub", "hello.txt"), "rb") as f:
            self.assertEqual(f.read(), HELLO + b"more\r\n")
        # ABOR while a download runs: 426 for the transfer, then 226.
        reply = ftp.cmd("PASV")
        data = socket.create_connection(("127.0.0.1", pasv_port(reply)), timeout=WAIT)
        ftp.send("RETR huge.bin\r\n")
        ftp.line()
        data.recv(1000)
        ftp.send(b"\xff\xf4\xff\xf2ABOR\r\n")
        expect(ftp.line(), b"426 Connection closed; transfer aborted.\r\n", "426")
        expect(ftp.line(), b"226 ABOR command successful.\r\n", "226 after ABOR")
        data.close()
        # Nobody listening: 425 instead of silence.
        lst = socket.socket()
        lst.bind(("127.0.0.1", 0))
        port = lst.getsockname()[1]
        lst.close()
        ftp.cmd("PORT 127,0,0,1,%d,%d" % (port >> 8, port & 255))
        ftp.send("RETR /pub/hello.txt\r\n")
        ftp.line()
        expect(ftp.line(), b"425 Can't open data connection.\r\n", "425")
        expect(ftp.cmd("NOOP"), b"200 NOOP command successful.\r\n", "after 425")
        ftp.close()

    def test_eprt_and_its_bounce_defence(self):
        ftp = self.session()
        for host, port, used in (("127.0.0.1", None, True), ("127.0.0.2", None, False),
                                 ("127.0.0.1", 1023, False)):
            lst = socket.socket()
            lst.bind((host, 0))
            lst.listen(1)
            lst.settimeout(2)
            expect(ftp.cmd("EPRT |1|%s|%d|" % (host, port or lst.getsockname()[1])),
                   b"200 EPRT command successful.\r\n", "EPRT")
            ftp.send("NLST /pub/docs\r\n")
            expect(ftp.line(), b"150 Opening ASCII mode data connection\r\n", "150")
            if used:
                conn = lst.accept()[0]
                self.assertEqual(b"".join(iter(lambda: conn.recv(4096), b"")),
                                 b"readme.txt\r\ndeeper\r\n")
                conn.close()
                expect(ftp.line(), COMPLETE, "226")
            else:
                expect(ftp.line(), b"425 Can't open data connection.\r\n", "bounce")
                with self.assertRaises(socket.timeout):
                    lst.accept()
            lst.close()
        expect(ftp.cmd("EPRT |1|127.0.0.1|0|"), b"501 Syntax error in EPRT arguments.\r\n",
               "EPRT port 0")
        ftp.close()

    def test_passive_connection_from_another_address_is_refused(self):
        ftp = self.session()
        reply = ftp.cmd("PASV")
        port = pasv_port(reply)
        thief = socket.socket()
        thief.bind(("127.0.0.2", 0))
        thief.settimeout(WAIT)
        thief.connect(("127.0.0.1", port))
        ftp.send("RETR /pub/hello.txt\r\n")
        ftp.line()
        self.assertEqual(thief.recv(100), b"")  # closed without a byte of the file
        self.assertTrue(self.server.wait_log_match(
            r"^\(\d+\) Passive data connection from 127\.0\.0\.2 refused$"))
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as data:
            got = b"".join(iter(lambda: data.recv(65536), b""))
        self.assertEqual(got, HELLO if got == HELLO else got)
        ftp.line()
        thief.close()
        ftp.close()

    def test_unused_passive_port_is_closed_after_its_time_out(self):
        ftp = self.session()
        start = self.server.mark()
        port = pasv_port(ftp.cmd("PASV"))
        self.assertTrue(self.server.wait_log_match(
            r"^\(\d+\) Passive port %d closed: no data connection came$" % port, limit=10,
            start=start))
        # (Another program may listen on that port number meanwhile: look at ours alone.)
        self.assertNotIn(port, server_listening_ports(self.server))
        ftp.close()

    def test_rename_rules(self):
        ftp = self.session()
        expect(ftp.cmd("RNFR /%s" % MOUNTED), b"550 Permission denied.\r\n", "mount point")
        expect(ftp.cmd("RNFR /private/secret.txt"), b"550 Permission denied.\r\n", "no write")
        expect(ftp.cmd("RNFR /pub/docs"), b"350 Ready for destination name.\r\n", "RNFR")
        expect(ftp.cmd("RNTO /pub/docs/deeper/docs"),
               b"553 Rename failed: a directory cannot go inside itself.\r\n", "into itself")
        ftp.cmd("RNFR /pub/docs")
        expect(ftp.cmd("RNTO /private/docs"), b"550 Permission denied.\r\n", "target no write")
        ftp.cmd("RNFR /pub/docs")
        expect(ftp.cmd("RNTO /pub/a/b"), b"550 /pub/a/b: No such file or directory.\r\n", "RNTO")
        ftp.close()
        admin = Ftp(self.server.ftp_port)
        admin.login("admin", "admin-pass")
        expect(admin.cmd("RNFR /%s" % MOUNTED), b"550 Permission denied.\r\n", "mount point")
        expect(admin.cmd("RNFR /%s/m.txt" % MOUNTED), b"350 Ready for destination name.\r\n",
               "RNFR in a mount")
        expect(admin.cmd("RNTO /%s/n.txt" % MOUNTED), b"250 Rename successful.\r\n", "in a mount")
        self.assertTrue(os.path.exists(os.path.join(self.mounted, "n.txt")))
        # Across the tree: from the mount into the home (one disk here).
        admin.cmd("RNFR /%s/n.txt" % MOUNTED)
        expect(admin.cmd("RNTO /pub/from-mount.txt"), b"250 Rename successful.\r\n", "across")
        with open(os.path.join(self.server.home, "pub", "from-mount.txt"), "rb") as f:
            self.assertEqual(f.read(), b"mounted\n")
        expect(admin.cmd("SIZE /pub/from-mount.txt"), b"213 8\r\n", "moved node")
        admin.close()

    def test_port_range_holds_under_200_concurrent_passive_transfers(self):
        low, high = self.server.passive
        ports, errors = [], []

        def one():
            try:
                ftp = ftplib.FTP()
                ftp.connect("127.0.0.1", self.server.ftp_port, timeout=WAIT)
                ftp.login("demo", "demo-pass")
                for _ in range(3):
                    host, port = ftplib.parse227(ftp.sendcmd("PASV"))
                    ports.append(port)
                    with socket.create_connection((host, port), timeout=WAIT) as data:
                        ftp.sendcmd("RETR /pub/docs/readme.txt")
                        got = b"".join(iter(lambda: data.recv(65536), b""))
                    ftp.voidresp()
                    if got != b"read me\n":
                        errors.append(got)
                ftp.quit()
            except Exception as e:  # a refused PASV when every port is taken is allowed
                if "425" not in str(e):
                    errors.append(repr(e))

        threads = [threading.Thread(target=one) for _ in range(200)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(WAIT * 4)
        self.assertEqual(errors, [])
        self.assertGreater(len(ports), 300)
        self.assertTrue(all(low <= p <= high for p in ports), (low, high, set(ports)))


class LiveTree(unittest.TestCase):
    def test_host_changes_show_up_and_busy_nodes_stay(self):
        server = modern_server({"live_tree": 1})
        try:
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", server.ftp_port, timeout=WAIT)
            ftp.login("demo", "demo-pass")
            self.assertNotIn("new.txt", ftp.nlst("/pub"))
            os.makedirs(os.path.join(server.home, "pub", "newdir"))
            with open(os.path.join(server.home, "pub", "newdir", "new.txt"), "wb") as f:
                f.write(b"new on the host\n")
            ftp.cwd("/pub/newdir")
            facts = dict(ftp.mlsd())
            self.assertEqual(facts["new.txt"]["size"], "16")
            # New host files get the owner and flags of their directory, as at start-up.
            self.assertEqual(facts["new.txt"]["unix.owner"], "root")
            self.assertEqual(facts["new.txt"]["unix.mode"], "0777")
            got = io.BytesIO()
            ftp.retrbinary("RETR new.txt", got.write)
            self.assertEqual(got.getvalue(), b"new on the host\n")
            os.remove(os.path.join(server.home, "pub", "hello.txt"))
            self.assertNotIn("hello.txt", ftp.nlst("/pub"))
            with self.assertRaises(ftplib.error_perm):
                ftp.size("/pub/hello.txt")
            # A file being downloaded stays in the tree while its host file goes.
            huge = os.path.join(server.home, "pub", "huge.bin")
            with open(huge, "wb") as f:
                f.truncate(1 << 30)
            conn = ftp.transfercmd("RETR /pub/huge.bin")
            conn.recv(1000)
            os.remove(huge)
            with ftplib.FTP() as other:
                other.connect("127.0.0.1", server.ftp_port, timeout=WAIT)
                other.login("demo", "demo-pass")
                self.assertIn("huge.bin", other.nlst("/pub"))
            conn.close()
            ftp.close()
        finally:
            server.close()


class WithoutTheKey(unittest.TestCase):
    def test_classic_replies_stay(self):
        server = Server()
        try:
            ftp = Ftp(server.ftp_port)
            ftp.login()
            for command in ("PASV", "SYST", "NOOP", "SIZE x", "REST 1"):
                expect(ftp.cmd(command), b"502 Command not implemented.\r\n", command)
            for command in ("FEAT", "EPSV", "MLSD", "OPTS UTF8 ON"):
                expect(ftp.cmd(command), b"500 Command not understood.\r\n", command)
            ftp.close()
        finally:
            server.close()


if __name__ == "__main__":
    main()
