#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Drives the bash completion of rs232term as bash does: COMP_WORDS and COMP_CWORD set for a
# command line, the completion function called, COMPREPLY compared with what a user must be
# offered.
#   completion_test.sh FILE values   the options and the values of -b, -m and -f
#   completion_test.sh FILE ports    -p and -d, in a private mount namespace whose /dev holds
#                                    a few plain files; no device is looked at
set -uo pipefail
file=$1 what=$2
skip=77

# shellcheck source=/dev/null
source "$file"
if [[ $(complete -p rs232term 2>/dev/null) != "complete -F _rs232term rs232term" ]]; then
  echo "FAIL: $file does not register _rs232term for rs232term"
  exit 1
fi

failures=0
# expect "command line" "offers, space separated": the last word of the line is completed
# (a line ending in a space completes an empty word).
expect() {
  local line=$1 want=$2
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _rs232term rs232term "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  local got="${COMPREPLY[*]}"
  if [[ $got != "$want" ]]; then
    echo "FAIL: '$line' offers '$got', expected '$want'"
    failures=$((failures + 1))
  fi
}

rates="50 75 110 134 150 200 300 600 1200 1800 2400 4800 9600 19200 38400 57600 115200 230400 460800 500000 576000 921600 1000000 1152000 1500000 2000000 2500000 3000000 3500000 4000000"
case $what in
  values)
    expect "rs232term " "-p -d -b -m -f -t -r -k -l -i -e --help --version"
    expect "rs232term -" "-p -d -b -m -f -t -r -k -l -i -e --help --version"
    expect "rs232term -p ttyUSB0 -b 9600 -" "-p -d -b -m -f -t -r -k -l -i -e --help --version"
    expect "rs232term -t" "-t"
    expect "rs232term --" "--help --version"
    expect "rs232term --v" "--version"
    expect "rs232term --help " "-p -d -b -m -f -t -r -k -l -i -e --help --version"
    expect "rs232term -r" "-r"
    expect "rs232term -k" "-k"
    expect "rs232term -d /dev/ttyUSB0 -k " "-p -d -b -m -f -t -r -k -l -i -e --help --version"
    expect "rs232term -r " "-p -d -b -m -f -t -r -k -l -i -e --help --version"
    expect "rs232term -p ttyUSB0 -r -f n" "none"
    expect "rs232term -t " ""
    expect "rs232term -t 5" ""
    expect "rs232term -t 500 -f n" "none"
    expect "rs232term -i" "-i"
    expect "rs232term -i -e " ""
    expect "rs232term -i -e a -f n" "none"
    expect "rs232term -b " "$rates"
    expect "rs232term -b 1152" "115200 1152000"
    expect "rs232term -b 9" "9600 921600"
    expect "rs232term -b 8" ""
    expect "rs232term -m " "8N1 8E1 8O1 8N2 7E1 7O1 7N1 7E2 7O2 5N1 6N1"
    expect "rs232term -m 7E" "7E1 7E2"
    expect "rs232term -f " "none hardware"
    expect "rs232term -d r" "rfc2217://"
    expect "rs232term -d t" "telnet:// tcp://"
    expect "rs232term -i -d te" "telnet://"
    expect "rs232term -d x" ""
    expect "rs232term -f h" "hardware"
    expect "rs232term -p ttyUSB0 -f n" "none"
    ;;
  ports)
    if [[ ${RS232_COMPLETION_PRIVATE_DEV:-} != yes ]]; then
      # Re-run in a mount namespace of its own: as root, or else as root of a user namespace.
      # In a chroot / is no mount point, and then only /dev is made private.
      why=""
      for how in "" "--user --map-root-user"; do
        # shellcheck disable=SC2086
        if ! why=$(unshare $how --mount --propagation unchanged true 2>&1); then continue; fi
        # shellcheck disable=SC2086
        RS232_COMPLETION_PRIVATE_DEV=yes unshare $how --mount --propagation unchanged \
          bash "$0" "$@"
        rc=$?
        [[ $rc == 126 ]] || exit $rc
        why="no mount on /dev in the namespace"
      done
      echo "SKIPPED: no private /dev for the -p cases: $why"
      exit $skip
    fi
    { mount --make-rprivate / 2>/dev/null || mount --make-rprivate /dev; } &&
      mount -t tmpfs -o mode=755 completion-test /dev || exit 126
    : >/dev/ttyUSB0 >/dev/ttyACM1 >/dev/cuaU3 >/dev/ttyFOO
    mkdir /dev/ttyS4
    expect "rs232term -p " "ttyS4 ttyUSB0 ttyACM1 cuaU3"
    expect "rs232term -p tty" "ttyS4 ttyUSB0 ttyACM1"
    expect "rs232term -p ttyU" "ttyUSB0"
    expect "rs232term -p ttyS0" ""
    expect "rs232term -b 9600 -p c" "cuaU3"
    export LC_ALL=C  # the order of globs
    mkdir -p /dev/serial/by-id
    : >/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0 >/dev/tty0 >/dev/ttymxc0
    expect "rs232term -d " "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0 /dev/ttyACM1 /dev/ttyFOO /dev/ttyS4 /dev/ttyUSB0 /dev/ttymxc0 /dev/cuaU3"
    expect "rs232term -d /dev/serial/" "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0"
    expect "rs232term -d /dev/ttym" "/dev/ttymxc0"
    expect "rs232term -k -d /dev/c" "/dev/cuaU3"
    ;;
esac

if ((failures > 0)); then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all cases passed"
