# Sourced by tests/readme and tests/readme-wine, from the repository's root,
# with $scratch and fail() set: builds at $layout a project laid out as real
# services are, and the Go stand-in hz for it (tests/hz) into
# $scratch/layout-bin, as hz.exe where GOOS=windows.
layout=$scratch/layout
mkdir -p "$scratch/layout-bin"
go build -o "$scratch/layout-bin/hz$([ "${GOOS:-}" = windows ] && echo .exe)" tests/hz/main.go

# The project: protos in folders one and three deep, imports written relative to idl in a chain
# (order -> user -> common -> base) and a diamond (shop -> cart, pay ->
# money), a flat gateway.proto importing nested ones, first.proto's
# go_package naming another folder (media), two item.proto in two folders,
# api.proto with its model under biz/model/api.
# layout_proto_in DIR FILE GO_PACKAGE IMPORT...: a proto below DIR/idl with one message,
# its package its file's name; GO_PACKAGE "package:NAME" gives it no go_package and
# the package NAME; layout_proto FILE GO_PACKAGE IMPORT...: one below $layout/idl.
layout_proto_in() {
  local file=$1/idl/$2 name message option
  name=$(basename "$2" .proto)
  message=${name^}
  option="option go_package = \"$3\";"
  case $3 in package:*) name=${3#package:} option= ;; esac
  mkdir -p "$(dirname "$file")"
  { printf 'syntax = "proto3";\n\npackage %s;\n\n%s\n\nimport "api.proto";\n' "$name" "$option"
    shift 3
    for i in "$@"; do printf 'import "%s";\n' "$i"; done
    printf '\nmessage %s {\n  int32 page_size = 1 [(api.query) = "size"];\n  repeated string tags = 2;\n}\n' "$message"
  } >"$file"
}
layout_proto() { layout_proto_in "$layout" "$@"; }
mkdir -p "$layout/biz/model/api" "$layout/idl"
cp examples/hello/idl/api.proto "$layout/idl/"
printf 'module layout\n\ngo 1.19\n' >"$layout/go.mod"
cp examples/hello/biz/model/api/api.pb.go "$layout/biz/model/api/"
layout_proto hello/hello.proto hello
layout_proto order/order.proto order user/user.proto
layout_proto user/user.proto user common/common.proto
layout_proto common/common.proto common common/base.proto
layout_proto common/base.proto common
layout_proto shop/shop.proto shop shop/cart.proto pay/pay.proto
layout_proto shop/cart.proto shop money/money.proto
layout_proto pay/pay.proto pay money/money.proto
layout_proto money/money.proto money
layout_proto video/extra/first.proto media common/common.proto
layout_proto gateway.proto gateway hello/hello.proto video/extra/first.proto
layout_proto v1/item.proto v1
layout_proto v2/item.proto v2
layout_models="api/api common/base common/common gateway/gateway hello/hello media/first money/money
  order/order pay/pay shop/cart shop/shop user/user v1/item v2/item"
# A project of versioned APIs at $versioned, one file name per version, each
# version importing the one before it, so that hz writes several user.pb.go
# in one run, back to back: each proto's go_package names its folder, as a
# path (v2/user), as a path of the module with ;name (v3/user), and for
# v4/User.proto, whose model Windows and macOS take for one of user.pb.go's
# name, as a path again (v4).
versioned=$scratch/versioned
mkdir -p "$versioned/biz/model/api" "$versioned/idl"
cp examples/hello/idl/api.proto "$versioned/idl/"
cp examples/hello/biz/model/api/api.pb.go "$versioned/biz/model/api/"
printf 'module github.com/acme/shop\n\ngo 1.19\n' >"$versioned/go.mod"
layout_proto_in "$versioned" user/user.proto user
layout_proto_in "$versioned" v2/user/user.proto v2/user user/user.proto
layout_proto_in "$versioned" v3/user/user.proto "github.com/acme/shop/biz/model/v3/user;user" v2/user/user.proto
layout_proto_in "$versioned" v4/User.proto v4 user/user.proto
versioned_models="api/api user/user v2/user/user v3/user/user v4/User"
# Every model of the layout in $1 (or the models $3), and no other,
# trimmed; api's untouched. $2 names the run.
layout_trimmed() {
  local m want models=${3:-$layout_models}
  want=$(for m in $models; do echo "biz/model/$m.pb.go"; done | sort)
  [ "$(cd "$1" && find biz/model -name '*.pb.go' | sort)" = "$want" ] ||
    { cat "$scratch/out" >&2; (cd "$1" && find biz/model -name '*.pb.go' | sort) >&2; fail "$2: not the models the protos give"; }
  for m in $models; do
    [ "$m" = api/api ] && continue
    grep -q 'json:"' "$1/biz/model/$m.pb.go" && ! grep -q ,omitempty "$1/biz/model/$m.pb.go" ||
      { cat "$scratch/out" >&2; fail "$2: biz/model/$m.pb.go is not trimmed"; }
  done
  cmp -s examples/hello/biz/model/api/api.pb.go "$1/biz/model/api/api.pb.go" || fail "$2: api.pb.go was touched"
}
