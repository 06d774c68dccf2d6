#!/usr/bin/env bash
# A player's Linux updates, end to end on this machine: the maker's tool publishes an apt
# repository into a folder served on 127.0.0.1; the packaging makes trailvex packages that
# subscribe to it; a player installs the first from its file in a throw-away root, and the
# second reaches them through `apt update && apt upgrade`, apt fetching as its own user.
# The packages: by default desktop/package/package.cmake built here around a stand-in program
# (quick: the CTest test); with --packaged, the real ones, made as the README's maker makes
# them (`scripts/package ... --apt-source ... --apt-key <the key apt-keygen printed>`, a
# Release build in build/package, lintian and the self-test; scripts/test runs this). The
# tool refuses to publish a package of the app that subscribes to no repository. A repository
# signed by another key, one whose indexes do not match its Release, an InRelease changed after
# it was signed and a package changed in the pool are refused, and the installed app stays.
# Remove (and purge) takes the source entry with its keyring, and apt then says nothing of the
# repository.
#
# The root: apt and dpkg are pointed into a temporary folder (Dir, --root, --admindir),
# so this machine's own apt configuration and packages are never read or changed. The source
# entry is a link to the package's copy by its absolute path and names its keyring so, so each
# apt run sees the root's /usr/share laid over the machine's (a read-only overlay, in a mount
# namespace of its own: the root's files first, the machine's for what apt itself reads there).
# Needs root (unshare, mount); skipped (77) otherwise.
# Usage: repository_test.sh <trailvex-publish> <source tree> [--packaged]
set -euo pipefail
PUBLISH=$(realpath "$1")
TOP=$(realpath "$2")
PACKAGED=0
case "${3:-}" in
  "") ;;
  --packaged) PACKAGED=1 ;;
  *) echo "usage: repository_test.sh <trailvex-publish> <source tree> [--packaged]" >&2; exit 2 ;;
esac
if [ "$(id -u)" != 0 ] || ! unshare --mount true 2>/dev/null; then
  echo "needs root and mount namespaces: skipped"
  exit 77
fi

W=$(mktemp -d)
# apt fetches as its own user (_apt), as on a player's system: the root's folders and the
# keyring must be open to it (the keys' folder stays the owner's alone).
chmod 755 "$W"
server=""
cleanup() {
  set +e
  if [ -n "$server" ]; then kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; fi
  if [ -n "${KEEP:-}" ]; then echo "kept $W"; else rm -rf "$W"; fi
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
step() { echo "== $*"; }

# ---- The maker: keys outside the repository, a served folder ----
# As the README says: the key into a folder of the maker's own, its printed public half into
# the file --apt-key takes.
mkdir -m 700 "$W/keys"
"$PUBLISH" apt-keygen "$W/keys/apt.asc" >"$W/trailvex-archive.asc"
"$PUBLISH" apt-keygen "$W/keys/other.asc" >/dev/null
[ "$(stat -c %a "$W/keys/apt.asc")" = 600 ] || fail "the key is not mode 0600"
mkdir -p "$W/www"
python3 -u -m http.server --bind 127.0.0.1 --directory "$W/www" 0 >"$W/http.log" 2>&1 &
server=$!
for _ in $(seq 50); do
  port=$(sed -n 's/^Serving HTTP on 127\.0\.0\.1 port \([0-9]*\).*/\1/p' "$W/http.log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || fail "the HTTP server did not start: $(cat "$W/http.log")"
ADDRESS=http://127.0.0.1:$port/apt
REPO=$W/www/apt

# ---- The packages ----
# make_package <build> <published> [subscribed]: the trailvex .deb's path; the maker's tool's
# package lies beside it (tool_of).
tool_of() { ls "$(dirname "$1")"/trailvex-publish_*.deb; }
if [ "$PACKAGED" = 1 ]; then
  # The builds' own Ed25519 key, as the maker's guide makes it.
  build_key=$("$PUBLISH" keygen "$W/keys/signing.pem")
  make_package() {
    local options=() dir=$W/debs-$1
    [ "${3:-}" = subscribed ] && options=(--apt-source "$ADDRESS" --apt-key "$W/trailvex-archive.asc")
    mkdir -p "$dir"
    "$TOP/scripts/package" --build "$1" --published "$2" --key "$build_key" "${options[@]}" \
      >"$dir.log" 2>&1 || { cat "$dir.log" >&2; fail "scripts/package --build $1"; }
    cp "$TOP"/build/package/trailvex_*.deb "$TOP"/build/package/trailvex-publish_*.deb "$dir/"
    ls "$dir"/trailvex_*.deb
  }
else
  mkdir -p "$W/project"
  for part in desktop assets tools; do ln -s "$TOP/$part" "$W/project/$part"; done
  cat >"$W/project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(Trailvex C)
add_executable(trailvex stand-in.c)
target_compile_definitions(trailvex PRIVATE "BUILD=\"${TRAILVEX_BUILD}\"")
add_executable(trailvex-publish stand-in.c)
target_compile_definitions(trailvex-publish PRIVATE "BUILD=\"${TRAILVEX_BUILD}\"")
include(${CMAKE_CURRENT_SOURCE_DIR}/desktop/package/package.cmake)
EOF
  cat >"$W/project/stand-in.c" <<'EOF'
#include <stdio.h>
int main(void) { puts(BUILD); return 0; }
EOF
  make_package() {
    local options=() dir=$W/build-$1
    [ "${3:-}" = subscribed ] && options=(-DTRAILVEX_APT_SOURCE="$ADDRESS" -DTRAILVEX_APT_KEYRING="$W/keys/keyring.gpg")
    cmake -S "$W/project" -B "$dir" -G Ninja -DTRAILVEX_BUILD="$1" -DTRAILVEX_PUBLISHED="$2" \
      "${options[@]}" >"$dir.log" 2>&1 || { cat "$dir.log" >&2; fail "configure of $1"; }
    cmake --build "$dir" >>"$dir.log" 2>&1 || { cat "$dir.log" >&2; fail "build of $1"; }
    (cd "$dir" && cpack -G DEB) >>"$dir.log" 2>&1 || { cat "$dir.log" >&2; fail "cpack of $1"; }
    ls "$dir"/trailvex_*.deb
  }
fi
gpg --homedir "$W/keys" --batch --dearmor <"$W/trailvex-archive.asc" >"$W/keys/keyring.gpg" 2>/dev/null
step "packages$([ "$PACKAGED" = 1 ] && echo ", made by scripts/package")"
plain=$(make_package 00000000 2026-11-01T00:00:00Z)
first=$(make_package 0000000a 2026-12-01T09:30:00Z subscribed)
second=$(make_package 0000000b 2026-12-02T09:30:00Z subscribed)
third=$(make_package 0000000c 2026-12-03T09:30:00Z subscribed)
if dpkg-deb --contents "$plain" | grep -q -e sources.list.d -e keyrings; then
  fail "a package made without the repository subscribes to one"
fi
# The entry is a link to the package's own copy: it goes with the package, as its keyring does.
grep -q ' \./etc/apt/sources\.list\.d/trailvex\.sources -> /usr/share/trailvex/trailvex\.sources$' <<<"$(dpkg-deb --contents "$first")" ||
  fail "the source entry is not a link to the package's copy"
if dpkg-deb --info "$first" conffiles >/dev/null 2>&1; then fail "the package has conffiles"; fi

# ---- The player's throw-away root ----
R=$W/root
mkdir -p "$R"/etc/apt/{sources.list.d,apt.conf.d,preferences.d,trusted.gpg.d} \
  "$R"/var/lib/apt/lists/partial "$R"/var/cache/apt/archives/partial \
  "$R"/var/lib/dpkg/{updates,info,triggers} "$R"/var/log/apt "$R"/usr/share/keyrings
# What the package depends on stands in the root's status as installed, at this machine's
# version when it has the package (the root holds no other package).
: >"$R/var/lib/dpkg/status"
arch=$(dpkg --print-architecture)
dpkg-deb --field "$first" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*//; s/:.*//; s/[[:space:]]//g' |
  sort -u | while read -r name; do
    [ -n "$name" ] || continue
    version=$(dpkg-query -W -f '${Version}' "$name" 2>/dev/null || true)
    printf 'Package: %s\nStatus: install ok installed\nVersion: %s\nArchitecture: %s\nMulti-Arch: same\nMaintainer: stand-in <root@localhost>\nDescription: stand-in\n\n' \
      "$name" "${version:-999}" "$arch" >>"$R/var/lib/dpkg/status"
  done
# The folders apt owns on a player's system stay when the package goes, as they do there
# (with a file of its own, so that dpkg does not take the stand-in as replaced and gone).
printf 'Package: apt\nStatus: install ok installed\nVersion: %s\nArchitecture: %s\nMaintainer: stand-in <root@localhost>\nDescription: stand-in\n\n' \
  "$(dpkg-query -W -f '${Version}' apt)" "$arch" >>"$R/var/lib/dpkg/status"
: >"$R/etc/apt/sources.list.d/stand-in.list"
printf '%s\n' /etc /etc/apt /etc/apt/sources.list.d /etc/apt/sources.list.d/stand-in.list /usr \
  /usr/share /usr/share/keyrings >"$R/var/lib/dpkg/info/apt.list"
cat >"$R/etc/apt/apt.conf" <<EOF
Dir "$R/";
Dir::State::status "$R/var/lib/dpkg/status";
Dir::Etc::main "$R/etc/apt/apt.conf";
Dir::Bin::dpkg "/usr/bin/dpkg";
DPkg::Options { "--root=$R"; "--admindir=$R/var/lib/dpkg"; "--log=$R/var/log/dpkg.log"; };
DPkg::Use-Pty "false";
Debug::NoLocking "true";
Acquire::Retries "0";
EOF
player_apt() {
  APT_CONFIG=$R/etc/apt/apt.conf unshare --mount --propagation private sh -c \
    'mount -t overlay overlay -o lowerdir="$0/usr/share":/usr/share /usr/share && exec apt -q -y "$@"' "$R" "$@"
}
installed() { dpkg-query --admindir="$R/var/lib/dpkg" -W -f '${db:Status-Abbrev}${Version}' trailvex 2>/dev/null || true; }
version_of() { dpkg-deb --field "$1" Version; }
# Servers date files to the second and apt asks with If-Modified-Since, so a publish waits
# for the next second: the same second's InRelease would be answered "not modified".
# publish <package>: it and the maker's tool beside it, as the README publishes them.
publish() { sleep 1.1; "$PUBLISH" apt --key "$W/keys/apt.asc" --repository "$REPO" "$1" "$(tool_of "$1")" >/dev/null; }
build_of() { "$R/usr/bin/trailvex" --version; }

step "the app subscribing to no repository is refused"
if "$PUBLISH" apt --key "$W/keys/apt.asc" --repository "$REPO" "$plain" >"$W/publish.log" 2>&1; then
  fail "a package of the app subscribing to no repository was published"
fi
grep -q "subscribes to no apt repository.*rebuild it with scripts/package --apt-source" "$W/publish.log" ||
  fail "the refusal does not name the step: $(cat "$W/publish.log")"
[ ! -e "$REPO/dists" ] || fail "the refused publish made a suite"

step "the first build, installed from its file"
publish "$first"
player_apt install "$first" >"$W/apt.log" 2>&1 || { cat "$W/apt.log"; fail "install of the file"; }
[ "$(installed)" = "ii $(version_of "$first")" ] || fail "installed: $(installed)"
build_of | grep -q 0000000a || fail "the installed program is not the first build: $(build_of)"
[ "$(readlink "$R/etc/apt/sources.list.d/trailvex.sources")" = /usr/share/trailvex/trailvex.sources ] ||
  fail "no source entry"
grep -qx "URIs: $ADDRESS" "$R/usr/share/trailvex/trailvex.sources" || fail "the entry names no address"
grep -qx "Signed-By: /usr/share/keyrings/trailvex-archive-keyring.gpg" \
  "$R/usr/share/trailvex/trailvex.sources" || fail "the entry trusts no keyring of its own"
cmp -s "$R/usr/share/keyrings/trailvex-archive-keyring.gpg" "$W/keys/keyring.gpg" || fail "keyring"

step "the second build, through apt update && apt upgrade"
player_apt update >"$W/apt.log" 2>&1 || { cat "$W/apt.log"; fail "update"; }
player_apt upgrade >>"$W/apt.log" 2>&1 || { cat "$W/apt.log"; fail "upgrade"; }
[ "$(installed)" = "ii $(version_of "$first")" ] || fail "nothing newer was published, yet: $(installed)"
publish "$second"
[ -f "$REPO/pool/main/t/trailvex/$(basename "$first")" ] ||
  fail "the previous package went while players may still download it"
player_apt update >"$W/apt.log" 2>&1 || { cat "$W/apt.log"; fail "update"; }
player_apt upgrade >>"$W/apt.log" 2>&1 || { cat "$W/apt.log"; fail "upgrade"; }
[ "$(installed)" = "ii $(version_of "$second")" ] || { cat "$W/apt.log"; fail "not upgraded: $(installed)"; }
build_of | grep -q 0000000b || fail "the installed program is not the second build: $(build_of)"
grep -q "by-hash/SHA256/" "$W/http.log" || fail "apt did not fetch the indexes by their digests"

# refused <what>: apt update and upgrade leave the second build installed and offer nothing.
refused() {
  player_apt update >"$W/apt.log" 2>&1 || true
  player_apt upgrade >>"$W/apt.log" 2>&1 || true
  [ "$(installed)" = "ii $(version_of "$second")" ] || { cat "$W/apt.log"; fail "$1 was taken: $(installed)"; }
  grep -q "$2" "$W/apt.log" || { cat "$W/apt.log"; fail "apt did not say why it refused $1"; }
}
step "a repository signed by another key is refused"
# The tool signs only with a package's own key, so the stranger signs by hand: the third build
# published rightly, then its Release signed again with another key.
mv "$REPO" "$W/good"
cp -a "$W/good" "$REPO"
publish "$third"
mkdir -m 700 "$W/stranger"
gpg --homedir "$W/stranger" --batch --quiet --import "$W/keys/other.asc" 2>/dev/null
suite_dir=$REPO/dists/stable
gpg --homedir "$W/stranger" --batch --yes --clearsign --output "$suite_dir/InRelease" "$suite_dir/Release"
gpg --homedir "$W/stranger" --batch --yes --armor --detach-sign --output "$suite_dir/Release.gpg" "$suite_dir/Release"
gpgconf --homedir "$W/stranger" --kill all
refused "a repository signed by another key" "NO_PUBKEY"

step "indexes that do not match the Release file are refused"
# The third build published rightly, then its indexes forged (a later version named) under
# the names and digests its signed Release gives.
rm -rf "$REPO"
cp -a "$W/good" "$REPO"
publish "$third"
index=$REPO/dists/stable/main/binary-$arch
sed 's/^Version: .*/Version: 99999999.000000+ffffffff/' "$index/Packages" >"$W/forged"
gzip -9n -c "$W/forged" >"$W/forged.gz"
for name in Packages Packages.gz; do
  digest=$(sha256sum "$index/$name" | cut -d' ' -f1)
  from=$W/forged
  [ "$name" = Packages ] || from=$W/forged.gz
  cp "$from" "$index/$name"
  cp "$from" "$index/by-hash/SHA256/$digest"
done
refused "indexes that do not match the Release file" "Hash Sum mismatch\|File has unexpected size"

step "a changed InRelease, and a changed package, are refused"
rm -rf "$REPO"
cp -a "$W/good" "$REPO"
publish "$third"
sed -i 's/^Date: .*/Date: Mon, 04 Jan 2027 00:00:00 +0000/' "$REPO/dists/stable/InRelease"
refused "an InRelease changed after it was signed" "BADSIG"
rm -rf "$REPO"
cp -a "$W/good" "$REPO"
publish "$third"
# The indexes are the publish's own; the package in the pool has one byte changed since.
pooled=$REPO/pool/main/t/trailvex/$(basename "$third")
python3 -c 'import sys; f = open(sys.argv[1], "r+b"); f.seek(-100, 2); b = f.read(1); f.seek(-100, 2); f.write(bytes([b[0] ^ 1]))' "$pooled"
refused "a package changed in the pool" "Hash Sum mismatch"

step "the repository made whole again brings the third build"
rm -rf "$REPO"
mv "$W/good" "$REPO"
publish "$third"
[ ! -f "$REPO/pool/main/t/trailvex/$(basename "$first")" ] || fail "the oldest package stays"
player_apt update >"$W/apt.log" 2>&1 || { cat "$W/apt.log"; fail "update"; }
player_apt upgrade >>"$W/apt.log" 2>&1 || { cat "$W/apt.log"; fail "upgrade"; }
[ "$(installed)" = "ii $(version_of "$third")" ] || { cat "$W/apt.log"; fail "not upgraded: $(installed)"; }

step "remove takes the source entry with its keyring, and so does purge"
player_apt remove trailvex >"$W/apt.log" 2>&1 || { cat "$W/apt.log"; fail "remove"; }
[ ! -e "$R/etc/apt/sources.list.d/trailvex.sources" ] && [ ! -L "$R/etc/apt/sources.list.d/trailvex.sources" ] ||
  fail "remove left the source entry"
[ ! -e "$R/usr/share/keyrings/trailvex-archive-keyring.gpg" ] || fail "remove left the keyring"
# The player's other updates go on as before: apt says nothing of the removed app's repository.
player_apt update >"$W/apt.log" 2>&1 || { cat "$W/apt.log"; fail "update after remove"; }
if grep -E '^(W|E):' "$W/apt.log"; then fail "apt update warns after the app was removed"; fi
player_apt install "$third" >"$W/apt.log" 2>&1 || { cat "$W/apt.log"; fail "install again"; }
player_apt purge trailvex >"$W/apt.log" 2>&1 || { cat "$W/apt.log"; fail "purge"; }
[ ! -e "$R/etc/apt/sources.list.d/trailvex.sources" ] && [ ! -L "$R/etc/apt/sources.list.d/trailvex.sources" ] ||
  fail "purge left the source entry"
[ ! -e "$R/usr/share/keyrings/trailvex-archive-keyring.gpg" ] || fail "purge left the keyring"
[ -z "$(installed)" ] || [ "$(installed)" = "pn" ] || fail "still known after purge: $(installed)"
echo "apt repository: every step passed"
