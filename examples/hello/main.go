// A service's use of its models: what a response looks like as JSON.
package main

import (
	"encoding/json"
	"fmt"

	"hello/biz/model/hello"
)

func main() {
	out, err := json.Marshal(hello.HelloResp{})
	if err != nil {
		panic(err)
	}
	fmt.Println(string(out))
}
