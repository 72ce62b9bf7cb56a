#!/bin/sh
# The project's udev rules under a real udevd, and a burn by a user who is
# not root: the burn device's SCSI generic node in group plugdev with mode
# 0660, its disk hidden from udisks, and corvane-cli run by a member of
# plugdev burning and reading it back through SG_IO.
#   udev.sh BIN SOURCE
. "$(dirname "$0")/common.sh"
rules=$2/packaging/linux/60-corvane.rules

step "udevd with the rules, a user in plugdev"
check "udevd runs" start_udevd "$rules"
# A user of our own: the host's account files, read-only here, with one more line.
cp /etc/passwd /etc/group "$WORK/"
echo "hil:x:4242:4242:hil:$WORK/user:/bin/sh" >>"$WORK/passwd"
echo "hil:x:4242:" >>"$WORK/group"
sed -i 's/^\(plugdev:x:[0-9]*:\)\(.*\)$/\1\2,hil/; s/^\(plugdev:x:[0-9]*:\),hil$/\1hil/' "$WORK/group"
mount --bind "$WORK/passwd" /etc/passwd
mount --bind "$WORK/group" /etc/group
mkdir -p "$WORK/user/home"
chown -R 4242:4242 "$WORK/user"
chmod 755 "$WORK"
check "hil is in plugdev" sh -c 'id hil | grep -q plugdev'
start_sim --gadget --usb 1 --chip tz4101 --flash-kb 256 || { fail "the simulator did not start"; finish; exit 1; }
chmod -R a+rX "$SIM"
node() { ls /sys/class/scsi_generic 2>/dev/null | head -n 1; }
check "the device is attached" wait_for sh -c '[ -n "$(ls /sys/class/scsi_generic)" ] && ls /sys/block | grep -q sd'
udev_settle
sg=$(node)
disk=$(ls /sys/block | grep sd | head -n 1)
log "/dev/$sg: $(stat -c '%A %G' "/dev/$sg"); /dev/$disk: $(stat -c '%A %G' "/dev/$disk")"
check "/dev/$sg is in group plugdev" [ "$(stat -c %G "/dev/$sg")" = plugdev ]
check "/dev/$sg has mode 0660" [ "$(stat -c %a "/dev/$sg")" = 660 ]
check "udisks leaves /dev/$disk alone" sh -c "/run/udev-bin/udevadm info -q property -n $disk | grep -q '^UDISKS_IGNORE=1$'"

step "burn and read back as hil"
"$BIN/corvane-sim" make-image "$WORK/user/a.up" --chip tz4101 --flash-kb 256 --seed 3 >/dev/null
chown 4242:4242 "$WORK/user/a.up"
as_hil() { setpriv --reuid=4242 --regid=4242 --init-groups env HOME="$WORK/user/home" CORVANE_HOME="$WORK/user/home" "$@"; }
as_hil "$BIN/corvane-cli" burn --image "$WORK/user/a.up" --device "$disk" >"$WORK/burn.txt" 2>"$WORK/burn.err"
check "hil burned $disk" [ $? = 0 ]
as_hil "$BIN/corvane-cli" read --device "$disk" -o "$WORK/user/back.up" >/dev/null 2>"$WORK/read.err"
check "hil read it back" [ $? = 0 ]
check "what was read back is the device's flash" read_back_is "$WORK/user/back.up" "$SIM/usb/sim1.flash"
# Without the group the node stays closed.
setpriv --reuid=4242 --regid=4242 --clear-groups env HOME="$WORK/user/home" CORVANE_HOME="$WORK/user/home2" \
  "$BIN/corvane-cli" devices --wait 1 >"$WORK/nogroup.txt" 2>"$WORK/nogroup.err"
check "a user outside plugdev gets no device" sh -c "! grep -q ' $disk ' '$WORK/nogroup.txt'"

finish
