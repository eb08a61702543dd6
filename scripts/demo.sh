#!/usr/bin/env bash
# Builds Orvane Server and starts it on a ready-to-try demo configuration in demo/
# (created when missing): FTP on port 2121, Telnet on port 2323, SSH (shell and SFTP) on port
# 2222, up to 10 users.
# With a display the desktop window opens; otherwise it runs headless. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# Only the server binary: the tests, benchmarks and fuzz targets are not needed for the demo.
cmake -S . -B build -G Ninja >/dev/null
ninja -C build orvane-server
bin="$PWD/build/orvane-server"
demo="$PWD/demo"
name=demo
password=orvane-demo

if [ ! -f "$demo/settings.ini" ]; then
  mkdir -p "$demo/home/pub" "$demo/home/incoming" "$demo/home/docs"
  cat > "$demo/settings.ini" <<INI
[Server_Settings]
serverhome=$demo/home
maxusers=10

[Services]
telnet=1
ftp=1
telnet_port=2323
ftp_port=2121
ssh=1
ssh_port=2222

[Extensions]
ftp_modern=1
live_tree=1
login_delay_ms=1000
ban_after=5
ban_seconds=60
max_per_address=10
auth_log=1
password_hash=1
ftps=1
ftps_implicit_port=9990
tls_certificate=tls/cert.pem
tls_private_key=tls/key.pem
INI
  printf 'Welcome to the Orvane Server demo.\nFiles to try are in /pub; uploads are welcome in /incoming.\n' > "$demo/motd.txt"
  printf 'Hello from Orvane Server!\r\n' > "$demo/home/pub/hello.txt"
  seq 1 200 | sed 's/^/line /' > "$demo/home/docs/numbers.txt"
  head -c 1048576 /dev/urandom > "$demo/home/pub/random-1MiB.bin"
  cp README.md "$demo/home/docs/README.txt" 2>/dev/null || true
  # Stored as the demo's settings say (a salted hash, password_hash=1).
  echo "$name:101:$("$bin" -C "$demo" --encode-password "$name" "$password"):4:15:\\" > "$demo/users"
  chmod 600 "$demo/users"
  echo "staff:101:$name" > "$demo/groups"
  # The demo account owns /incoming, so uploads and new directories work there.
  echo '\incoming:d:'"$name:$name"':111101101' > "$demo/fpl.txt"
  printf 'Orvane Server demo\r\n\r\nUse the menus to change settings, users, groups and mounts.\r\n' > "$demo/ov-help.txt"
fi

# FTPS needs a certificate: a self-signed one for the demo when there is none.
if [ ! -f "$demo/tls/cert.pem" ] || [ ! -f "$demo/tls/key.pem" ]; then
  mkdir -p "$demo/tls"
  (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 825 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
    -keyout "$demo/tls/key.pem" -out "$demo/tls/cert.pem" 2>/dev/null)
  chmod 600 "$demo/tls/key.pem"
  chmod 644 "$demo/tls/cert.pem"
fi

cat <<TXT
Orvane Server demo
  start directory: $demo
  FTP:    ftp://127.0.0.1:2121/   (any client at its defaults, e.g. curl ftp://$name:$password@127.0.0.1:2121/pub/)
  FTPS:   curl --ssl-reqd -k ftp://$name:$password@127.0.0.1:2121/pub/   (implicit: ftps://127.0.0.1:9990/)
  Telnet: telnet 127.0.0.1 2323
  SSH:    ssh -p 2222 $name@127.0.0.1   (or: sftp -P 2222 $name@127.0.0.1)
  account: $name   password: $password
Press Ctrl-C to stop (the tables are written back on the way out).
TXT
exec "$bin" -C "$demo" "$@"
