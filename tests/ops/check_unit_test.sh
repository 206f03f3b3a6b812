#!/bin/sh
# The shipped unit passes scripts/check-unit, and broken copies of it do not, so the check
# cannot pass by ignoring everything.
# Usage: check_unit_test.sh SOURCE_DIR
set -eu
source_dir=$1
unit=$source_dir/packaging/corvane-server.service
check=$source_dir/scripts/check-unit
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$check" "$unit"

failures=0
# Each case: a name, then a sed script that breaks the unit.
while IFS='|' read -r name edit; do
    [ -n "$name" ] || continue
    mkdir -p "$work/$name"
    broken=$work/$name/corvane-server.service
    sed "$edit" "$unit" > "$broken"
    if cmp -s "$unit" "$broken"; then
        echo "case $name: the edit changed nothing" >&2
        failures=$((failures + 1))
    elif "$check" "$broken" > "$work/$name/report" 2>&1; then
        echo "case $name: check-unit accepted a broken unit" >&2
        failures=$((failures + 1))
    fi
done <<'EOF'
unknown-key|s/^NoNewPrivileges=yes$/NoNewPrivilege=yes/
bad-boolean|s/^ProtectHome=yes$/ProtectHome=maybe/
bad-address-family|s/^RestrictAddressFamilies=.*/RestrictAddressFamilies=AF_INETT/
bad-type|s/^Type=notify$/Type=notfy/
section-typo|s/^\[Service\]$/[Servce]/
no-sandbox|/^\(NoNewPriv\|Capability\|Protect\|Private\|Restrict\|SystemCall\|MemoryDeny\)/d
EOF

[ "$failures" -eq 0 ] || { echo "check_unit_test: $failures case(s) failed" >&2; exit 1; }
echo "check_unit_test: the unit passes and every broken copy is refused"
