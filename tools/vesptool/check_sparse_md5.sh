#!/usr/bin/env bash
# check_sparse_md5.sh VESPTOOL: the library's digest of a 3 GiB sparse file equals md5sum's, and
# its file tree reports all 3221225472 bytes.
set -euo pipefail
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
truncate -s 3G "$dir/sparse.bin"
# Both digests at once: each reads 3 GiB.
md5sum "$dir/sparse.bin" | cut -d' ' -f1 > "$dir/theirs.txt" &
ours=$("$tool" md5 "$dir/sparse.bin")
wait $!
theirs=$(cat "$dir/theirs.txt")
echo "vesptool $ours"
echo "md5sum   $theirs"
[ "$ours" = "$theirs" ]
"$tool" stat "$dir/sparse.bin" | tee "$dir/stat.txt"
grep -qx 'size 3221225472' "$dir/stat.txt"
echo "sparse check passed"
