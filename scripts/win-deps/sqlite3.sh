# SQLite: the library with Debian's own compile options (the sign-in profile's cookie database).
PIN[sqlite3]=3.40.1-2+deb12u2
WEIGHT[sqlite3]=3

build_sqlite3() {
  # The amalgamation is generated on the build machine (tclsh and native helpers), then compiled for
  # Windows with the compile options Debian's own package uses.
  mkdir -p "$WORK/gen"
  (cd "$WORK/gen" && env -u CC -u CFLAGS "$WORK/src/configure" --disable-tcl >/dev/null && make sqlite3.c sqlite3.h)
  local flags=(-O2 $PREFIX_MAP -fno-strict-aliasing
    -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS
    -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1 -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_OMIT_LOOKASIDE=1
    -DSQLITE_ENABLE_DBSTAT_VTAB -DSQLITE_ALLOW_ROWID_IN_VIEW -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1
    -DSQLITE_ENABLE_LOAD_EXTENSION -DSQLITE_ENABLE_JSON1 -DSQLITE_LIKE_DOESNT_MATCH_BLOBS -DSQLITE_THREADSAFE=1
    -DSQLITE_ENABLE_FTS3_TOKENIZER=1 -DSQLITE_USE_URI=1 -DSQLITE_MAX_SCHEMA_RETRY=25
    -DSQLITE_ENABLE_PREUPDATE_HOOK -DSQLITE_ENABLE_SESSION -DSQLITE_ENABLE_STMTVTAB
    -DSQLITE_MAX_VARIABLE_NUMBER=250000 -DSQLITE_ENABLE_FTS4 -DSQLITE_ENABLE_FTS5)
  "$CC" "${flags[@]}" -c "$WORK/gen/sqlite3.c" -o "$WORK/sqlite3.o"
  mkdir -p "$OUT/include" "$OUT/lib"
  "$AR" rcs "$OUT/lib/libsqlite3.a" "$WORK/sqlite3.o"
  cp "$WORK/gen/sqlite3.h" "$WORK/src/src/sqlite3ext.h" "$OUT/include/"
}
