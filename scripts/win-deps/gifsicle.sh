# gifsicle.exe: the GIF optimiser the GIF conversion runs.
PIN[gifsicle]=1.93-2

build_gifsicle() {
  # Upstream's own Windows configuration header instead of autotools; a small Makefile of ours, so the
  # objects take the job server's slots.
  local s="$WORK/src" f objs=""
  cp "$s/src/win32cfg.h" "$s/config.h"
  for f in clp fmalloc giffunc gifread gifunopt gifwrite merge optimize quantize support xform gifsicle; do
    objs+=" $WORK/$f.o"
  done
  cat >"$WORK/Makefile" <<MK
CFLAGS = -O2 $PREFIX_MAP -I$s -I$s/include -DHAVE_CONFIG_H -D_CONSOLE -DHAVE_UINTPTR_T -DHAVE_INTTYPES_H -DHAVE_STDINT_H
$OUT/bin/gifsicle.exe:$objs
	mkdir -p $OUT/bin
	$CC -static -s -o \$@ \$^
$WORK/%.o: $s/src/%.c
	$CC \$(CFLAGS) -c \$< -o \$@
MK
  make -f "$WORK/Makefile"
}
