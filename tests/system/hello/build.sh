#!/bin/bash
# Builds the harness self-test image: build.sh [OUTPUT.efi]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$(realpath -m "${1:-$here/../../../build/hello/hello.efi}")
mkdir -p "$(dirname "$out")"
obj="${out%.efi}.obj"
clang --target=x86_64-unknown-windows -ffreestanding -fshort-wchar -mno-red-zone \
	-nostdlib -fno-stack-protector -O2 -Wall -Wextra -Werror -std=c11 \
	-c "$here/hello.c" -o "$obj"
lld-link /subsystem:efi_application /entry:efi_main /nodefaultlib /out:"$out" "$obj"
echo "$out"
