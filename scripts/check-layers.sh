#!/usr/bin/env bash
# Checks the layering that docs/architecture.md describes: inside a library a
# folder includes only itself and the folders below it (the files at the
# root of src/ and inc/, the library's start-up table, stand above every
# folder), and a library includes only the libraries it depends on. Reads
# the '#include "..."' lines of every header and source of the libraries
# (tests may use anything of their library). Prints each breach as
# file:line and exits 1 when there is one.
#
# Usage: bash scripts/check-layers.sh           check
#        bash scripts/check-layers.sh --graph   also print each library's
#                                               folder graph (folder -> the
#                                               folders it includes)
set -euo pipefail
cd "$(dirname "$0")/.."

# Each library's folders, bottom layer first. The datastore is built as
# components (lib/datastore/<component>/), each with folders of its own; its
# root (lib/datastore/inc and src) holds only the start-up table.
declare -A LAYERS=(
  [framework]="text platform log exception util fs logfile buf crypto net config record validation object metric constants audit logconfig schema lifecycle task event diagnostics login message transport proxy handshake protocol"
  [datastore/store]="dsid search searchclause dsobject acl change collection contact user auth response query searchdata searchrequest db bdb sqlite membershipcache dbmanager share smallrecord storage url filegroup migration workspace xattr volume searchcluster searchprocessor monitor localvolume session resultset"
  [datastore/files]="transfer storageprovider filehash filemessage filecache filekey upload filecachemanager diffsync filechannel"
  [datastore/remote]="relay servicechannels remotevolume"
  [datastore/sync]="wipe syncmanager status"
  [datastore/service]="services authhandler relayserver"
  [datastore]=""
  [stop-point]="stoppoint"
  [kingfisher]="filename field cache photo music album workspace previousmember folder rootfolder sharedfolder syncrequest maker status bulletin account signtrust update"
  [sdk]="api notify credentials recordwrap clientsession fssync clientdatastore client"
  [fslink]="trie disk fsevent fsmonitor fspath mask fsinfo fsdbschema fsdb fsutil recycle rootmap tempdir engine consolidator watch scan upload download cloudmove vdcache wipe chid query localpaths roots autolink sync reconcile manager"
)
# Folders a folder must not include although they stand below it: the local
# volume works with its database through the db/ interface only, never
# through a back end's own classes.
declare -A FORBIDDEN=(
  [datastore/store/localvolume]="bdb sqlite"
)
# The libraries and components each one may include, besides itself. Client
# code (every datastore component but the service) never includes the
# service's; lib/datastore/CMakeLists.txt declares the same links, so the
# compiler (include paths) and the linker refuse what this refuses.
declare -A DEPENDS=(
  [framework]=""
  [datastore/store]="framework"
  [datastore/files]="framework datastore/store"
  [datastore/remote]="framework datastore/store"
  [datastore/sync]="framework datastore/store datastore/files datastore/remote"
  [datastore/service]="framework datastore/store datastore/remote"
  [datastore]="framework datastore/store datastore/files datastore/remote datastore/sync datastore/service"
  [stop-point]="framework"
  [kingfisher]="framework datastore datastore/store datastore/files datastore/remote datastore/sync"
  [fslink]="framework datastore datastore/store datastore/files datastore/sync kingfisher stop-point"
  [sdk]="framework datastore datastore/store datastore/files datastore/remote datastore/sync kingfisher stop-point fslink"
)
# Includes allowed against the rule: "file:included header  reason". Keep
# this empty; an entry needs a reason and a plan to remove it.
ALLOWED=(
)

graph=0
if [ "${1:-}" = "--graph" ]; then graph=1; fi

# folder -> owning library, for every folder of every library's inc/ (the
# fallback for an include whose header no library holds).
declare -A OWNER=()
for lib in "${!LAYERS[@]}"; do
  for dir in lib/"$lib"/inc/*/; do
    [ -d "$dir" ] || continue
    OWNER[$(basename "$dir")]=$lib
  done
done

allowed() {
  local key="$1" entry
  for entry in "${ALLOWED[@]+"${ALLOWED[@]}"}"; do
    [ "${entry%%  *}" = "$key" ] && return 0
  done
  return 1
}

breaches=0
for lib in $(printf '%s\n' "${!LAYERS[@]}" | sort); do
  declare -A RANK=()
  rank=0
  for folder in ${LAYERS[$lib]}; do
    RANK[$folder]=$rank
    rank=$((rank + 1))
  done
  top=$rank
  declare -A EDGES=()
  USES=""
  while IFS= read -r file; do
    rel="${file#lib/"$lib"/}"
    rel="${rel#*/}"  # below inc/ or src/
    if [[ "$rel" == */* ]]; then from="${rel%%/*}"; else from="(root)"; fi
    if [ "$from" != "(root)" ] && [ -z "${RANK[$from]+x}" ]; then
      echo "$file: folder '$from' of $lib has no layer in scripts/check-layers.sh and docs/architecture.md"
      breaches=$((breaches + 1))
      continue
    fi
    fromRank=$top
    [ "$from" = "(root)" ] || fromRank=${RANK[$from]}
    while IFS=: read -r line header; do
      if [[ "$header" != */* ]]; then
        # A header beside the file, or at the root of some library's inc/.
        [ -e "$(dirname "$file")/$header" ] && continue
        owner=""
        for other in "${!LAYERS[@]}"; do
          [ -e "lib/$other/inc/$header" ] && owner=$other
        done
        [ -n "$owner" ] || continue
        to="(root)"
      else
        to="${header%%/*}"
        # Two libraries may have folders of one name (the datastore's and the
        # cloud object library's workspace/): the header's owner is the
        # library that holds it, else the folder's.
        owner=""
        for other in "${!LAYERS[@]}"; do
          [ -e "lib/$other/inc/$header" ] && owner=$other
        done
        [ -n "$owner" ] || owner="${OWNER[$to]:-}"
        [ -n "$owner" ] || continue  # not one of ours
      fi
      problem=""
      if [ "$owner" != "$lib" ]; then
        USES+=" $owner"
        case " ${DEPENDS[$lib]} " in
          *" $owner "*) ;;
          *) problem="$lib does not depend on $owner" ;;
        esac
      elif [ "$to" != "$from" ]; then
        [ "$to" != "(root)" ] || problem="the start-up table at the root stands above every folder"
        if [ -z "$problem" ] && [ "${RANK[$to]}" -gt "$fromRank" ]; then
          problem="'$to' stands above '$from'"
        fi
        if [ -z "$problem" ]; then
          case " ${FORBIDDEN[$lib/$from]:-} " in
            *" $to "*) problem="'$from' must not use the back end '$to' (only its interface)" ;;
          esac
        fi
        EDGES[$from]+=" $to"
      fi
      if [ -n "$problem" ]; then
        if allowed "$file:$header"; then continue; fi
        echo "$file:$line: includes \"$header\": $problem"
        breaches=$((breaches + 1))
      fi
    done < <(awk '/^[[:space:]]*#[[:space:]]*include[[:space:]]*"/ {
                    match($0, /"[^"]*"/); print FNR ":" substr($0, RSTART + 1, RLENGTH - 2) }' "$file")
  done < <(find lib/"$lib"/inc lib/"$lib"/src -type f \( -name '*.h' -o -name '*.cpp' \) 2>/dev/null | sort)
  if [ "$graph" = 1 ]; then
    echo "$lib: uses $(tr ' ' '\n' <<<"$USES" | sort -u | grep -v '^$' | tr '\n' ' ')"
    for folder in ${LAYERS[$lib]} "(root)"; do
      [ -n "${EDGES[$folder]+x}" ] || continue
      echo "  $folder -> $(tr ' ' '\n' <<<"${EDGES[$folder]}" | sort -u | grep -v '^$' | tr '\n' ' ')"
    done
  fi
  unset RANK EDGES
done

if [ "$breaches" -gt 0 ]; then
  echo "check-layers: $breaches include(s) break the layering of docs/architecture.md"
  exit 1
fi
echo "check-layers: every include keeps to the layers"
