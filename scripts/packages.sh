#!/bin/sh
# Installs the Debian 12 packages that building, the demo and the tests need,
# only where they are missing.
set -eu
PKGS="build-essential cmake pkg-config openssl libssl-dev libmariadb-dev libssh2-1-dev
libncurses-dev libcrypt-dev gettext libgtest-dev googletest mariadb-server mariadb-client
openssh-server openssh-client clang-14 libclang-rt-14-dev llvm-14 locales procps iproute2 time
whois valgrind hyperfine dpkg-dev lintian fakeroot file man-db groff-base mandoc"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  # keep package scripts from starting system services
  $SUDO sh -c 'printf "#!/bin/sh\nexit 101\n" > /usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d'
  $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
