#!/usr/bin/env bash
# Reads a tolucap.dll's export table back with objdump and checks ordinals, names, the signatures
# the decorated names stand for, the machine type, and that the DLL imports nothing but Windows
# system DLLs.
# Usage: check_dll_exports.sh x86|x64 OBJDUMP UNDNAME DLL
set -euo pipefail
arch=$1 objdump=$2 undname=$3 dll=$4
status=0
fail() { echo "FAIL: $*"; status=1; }

# A Microsoft compiler decorates a pointer parameter PA on 32-bit x86 and PEA (__ptr64) on x64;
# the demangled signature is the same for both.
case $arch in
  x86) ptr=PA format=pei-i386 ;;
  x64) ptr=PEA format=pei-x86-64 ;;
  *) echo "unknown architecture $arch"; exit 2 ;;
esac

# ordinal|exported name|signature the name must demangle to (empty: a plain C name)
expected="1|TOLU_OpenDriver|
2|TOLU_CloseDriver|
3|TOLU_WriteByte|
4|TOLU_ReadByte|
5|?TOLU_GrabRAM@@YA_NXZ|bool __cdecl TOLU_GrabRAM(void)
6|?TOLU_IsDeviceConnected@@YA_NXZ|bool __cdecl TOLU_IsDeviceConnected(void)
7|?TOLU_ReadAudioData@@YA_NE${ptr}E@Z|bool __cdecl TOLU_ReadAudioData(unsigned char, unsigned char *)
8|?TOLU_ReadByte_P1@@YA_NE${ptr}E@Z|bool __cdecl TOLU_ReadByte_P1(unsigned char, unsigned char *)
9|?TOLU_ReadByte_P2@@YA_NE${ptr}E@Z|bool __cdecl TOLU_ReadByte_P2(unsigned char, unsigned char *)
10|?TOLU_Snap@@YA_NXZ|bool __cdecl TOLU_Snap(void)
11|?TOLU_StartPcCameraMode@@YAXXZ|void __cdecl TOLU_StartPcCameraMode(void)
12|?TOLU_StopPcCameraMode@@YAXXZ|void __cdecl TOLU_StopPcCameraMode(void)
13|?TOLU_UpdateVideoProcessRegisters@@YA_NXZ|bool __cdecl TOLU_UpdateVideoProcessRegisters(void)
14|?TOLU_WriteJPEG@@YA_N${ptr}D@Z|bool __cdecl TOLU_WriteJPEG(char *)"

headers=$("$objdump" -f "$dll")
grep -q "file format $format\$" <<<"$headers" || fail "not a $arch PE image: $(grep -o 'file format.*' <<<"$headers")"

table=$("$objdump" -p "$dll")
base=$(sed -n 's/.*Ordinal Base \([0-9]*\).*/\1/p' <<<"$table")
[ -n "$base" ] || { echo "FAIL: no export table"; exit 1; }
# "[   4] ?TOLU_GrabRAM@@YA_NXZ" lines: the index plus the ordinal base is the ordinal.
actual=$(awk -v base="$base" '
  /\[Ordinal\/Name Pointer\] Table/ { inside = 1; next }
  inside && NF == 0 { inside = 0 }
  inside { idx = $0; sub(/^[^[]*\[ */, "", idx); sub(/\].*/, "", idx); print idx + base "|" $NF }
' <<<"$table" | sort -n)
wanted=$(cut -d'|' -f1,2 <<<"$expected" | sort -n)
if [ "$actual" != "$wanted" ]; then
  fail "export table differs"
  diff <(echo "$wanted") <(echo "$actual") || true
fi
count=$(grep -c . <<<"$actual")
[ "$count" -eq 14 ] || fail "expected 14 named exports, found $count"

while IFS='|' read -r ordinal name signature; do
  [ -n "$signature" ] || continue
  demangled=$("$undname" "$name" | sed -n 2p)
  [ "$demangled" = "$signature" ] || fail "ordinal $ordinal: $name demangles to '$demangled', not '$signature'"
done <<<"$expected"

imports=$(sed -n 's/^\s*DLL Name: //p' <<<"$table" | tr 'a-z' 'A-Z' | sort | tr '\n' ' ')
[ "$imports" = "KERNEL32.DLL MSVCRT.DLL SETUPAPI.DLL USER32.DLL " ] || fail "unexpected imports: $imports"

[ $status -eq 0 ] && echo "$dll ($arch): 14 exports, ordinals, names and signatures as required"
exit $status
