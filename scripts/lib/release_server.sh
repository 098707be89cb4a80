# Shared by the demo, the benchmark and the end-to-end tests: a local
# certificate authority, a server certificate for 127.0.0.1, and nginx serving
# a release tree over HTTPS on loopback.
#
#   make_certificates DIR        -> DIR/ca.pem, DIR/server.pem, DIR/server.key
#   start_release_server DIR ROOT PORT CERTDIR   (PID in DIR/nginx.pid)
#   stop_release_server DIR
#   make_module_build ROOT NAME VERSION  -> ROOT/VERSION/NAME, a module build (prints its path)

make_certificates() {
  local dir=$1
  mkdir -p "$dir"
  [[ -s $dir/ca.pem && -s $dir/server.pem ]] && return 0
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Orvel demo CA" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 30 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
}

start_release_server() {
  local dir=$1 root=$2 port=$3 certs=$4
  mkdir -p "$dir/tmp"
  cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 64; }
http {
  access_log $dir/access.log;
  default_type application/octet-stream;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  sendfile on;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $certs/server.pem;
    ssl_certificate_key $certs/server.key;
    root $root;
    location / { }
  }
}
CONF
  nginx -c "$dir/nginx.conf" -p "$dir" -g 'daemon on;' || return 1
  for _ in $(seq 50); do
    [[ -s $dir/nginx.pid ]] && return 0
    sleep 0.1
  done
  echo "nginx did not start; see $dir/error.log" >&2
  return 1
}

stop_release_server() {
  local dir=$1
  if [[ -s $dir/nginx.pid ]]; then
    local pid
    pid=$(cat "$dir/nginx.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    rm -f "$dir/nginx.pid"
  fi
}

# A module build directory as the publisher takes it: the module's program,
# a VERSION.txt and an incompressible payload, so that its archive is above
# the smallest one the updater accepts.
make_module_build() {
  local root=$1 name=$2 version=$3
  local dir=$root/$version/$name
  mkdir -p "$dir/data"
  printf '#!/bin/sh\necho "%s %s"\n' "$name" "$version" >"$dir/$name"
  chmod +x "$dir/$name"
  echo "$name version $version" >"$dir/VERSION.txt"
  head -c 1500000 /dev/urandom >"$dir/data/payload.bin"
  echo "$dir"
}
