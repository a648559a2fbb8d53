# The methods whose lower-cased name contains "login", with their ancestors: the
# naive baseline of the filter benchmark.
def prune:
  if .type == "fileMethod" then
    if (.name | ascii_downcase | contains("login")) then . else empty end
  else
    [ (.children // [])[] | prune ] as $kept
    | if ($kept | length) > 0 then .children = $kept else empty end
  end;
[ .[] | prune ]
