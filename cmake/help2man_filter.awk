# Puts a tool's --help into the shape help2man reads (the text itself is left as it is):
#   "usage: PROG ..." becomes "Usage: PROG ...", further usage lines "  or:  PROG ...", and the
#   usage's wrapped option lines are joined to the line they continue;
#   "  ITEM" followed by a description indented by six becomes "  ITEM  DESCRIPTION", which
#   help2man lays out as a tagged paragraph.
function flush() { if (have) print held; have = 0 }
function hold(line) { held = line; have = 1 }
NR == 1 && /^usage: / { sub(/^usage:/, "Usage:"); hold($0); in_usage = 1; next }
in_usage && /^$/ { in_usage = 0 }
in_usage && /^ +\[/ { line = $0; sub(/^ +/, "", line); held = held " " line; next }
in_usage && /^ +[^ ]/ { flush(); line = $0; sub(/^ +/, "", line); hold("  or:  " line); next }
!in_usage && have && /^      [^ ]/ && held ~ /^  [^ ]/ && held !~ /[^ ]  +[^ ]/ {
  line = $0; sub(/^ +/, "", line); print held "  " line; have = 0; next
}
{ flush(); hold($0) }
END { flush() }
