# shellcheck shell=bash disable=SC2154  # work and port are the caller's
# GET requests to the server under test on 127.0.0.1:$port, with curl. The caller sets `port`
# (and `work`, its scratch directory, for get).

# GET PATH within SECONDS (default 10): "STATUS MEDIA-TYPE" ("000 " when nothing answered, and
# then curl's failure status), the body in FILE.
http_answer() { # PATH FILE [SECONDS]
  curl -s -o "$2" -w '%{http_code} %{content_type}' --max-time "${3:-10}" \
    "http://127.0.0.1:$port$1"
}

# GET PATH: the status and the media type; the body in $work/body.
get() { # PATH
  http_answer "$1" "$work/body"
}

# GET PATH within 3 s: the status alone (000 when nothing answered), the body in FILE; never
# fails, so that it can be polled.
http_code() { # PATH FILE
  local answer
  answer=$(http_answer "$1" "$2" 3) || true
  echo "${answer%% *}"
}
