// Command trimall runs tagtrim once for every proto below idl, at any depth,
// but hz's annotations (idl/api.proto), each proto before those it imports:
// hz regenerates the models of a proto's imports untrimmed, so an imported
// proto's own run has to come later. Import paths are taken as relative to
// idl, as hz's -I idl has them; imports from outside idl are not followed.
//
// Copy this folder into the project root, and run it there, in any shell:
//
//	go run ./trimall
//
// It shows each command and its output as make would, and stops at the
// first run that fails, with that run's exit status.
package main

import (
	"bufio"
	"errors"
	"fmt"
	"io/fs"
	"os"
	"os/exec"
	"path/filepath"
	"regexp"
	"sort"
	"strings"
)

var importLine = regexp.MustCompile(`^\s*import\s+(?:public\s+|weak\s+)?"([^"]+)"`)

func main() {
	imports, err := readProtos("idl")
	if err != nil {
		fmt.Fprintln(os.Stderr, "trimall:", err)
		os.Exit(1)
	}
	for _, p := range importersFirst(imports) {
		proto := filepath.Join("idl", filepath.FromSlash(p))
		fmt.Println("tagtrim", proto)
		cmd := exec.Command("tagtrim", proto)
		cmd.Stdin, cmd.Stdout, cmd.Stderr = os.Stdin, os.Stdout, os.Stderr
		if err := cmd.Run(); err != nil {
			var exit *exec.ExitError
			if errors.As(err, &exit) && exit.ExitCode() > 0 {
				os.Exit(exit.ExitCode())
			}
			fmt.Fprintf(os.Stderr, "trimall: tagtrim %s: %v\n", proto, err)
			os.Exit(1)
		}
	}
}

// readProtos finds the protos below dir and returns, for each, by its path
// relative to dir in slash form, the protos it imports.
func readProtos(dir string) (map[string][]string, error) {
	imports := map[string][]string{}
	err := filepath.WalkDir(dir, func(path string, d fs.DirEntry, err error) error {
		if err != nil || d.IsDir() || !strings.HasSuffix(path, ".proto") {
			return err
		}
		name, err := filepath.Rel(dir, path)
		if err != nil {
			return err
		}
		name = filepath.ToSlash(name)
		if name == "api.proto" {
			return nil
		}
		imports[name], err = readImports(path)
		return err
	})
	return imports, err
}

// readImports returns the paths that the proto file's import lines name.
func readImports(path string) ([]string, error) {
	f, err := os.Open(path)
	if err != nil {
		return nil, err
	}
	defer f.Close()
	var names []string
	lines := bufio.NewScanner(f)
	for lines.Scan() {
		if m := importLine.FindStringSubmatch(lines.Text()); m != nil {
			names = append(names, m[1])
		}
	}
	if err := lines.Err(); err != nil {
		return nil, fmt.Errorf("read %s: %w", path, err)
	}
	return names, nil
}

// importersFirst orders the protos so that each comes before every proto it
// imports, however deep; otherwise in the order of their names.
func importersFirst(imports map[string][]string) []string {
	names := make([]string, 0, len(imports))
	for name := range imports {
		names = append(names, name)
	}
	sort.Strings(names)
	var order []string
	seen := map[string]bool{}
	var visit func(string)
	visit = func(name string) {
		if _, ours := imports[name]; !ours || seen[name] {
			return
		}
		seen[name] = true
		for _, i := range imports[name] {
			visit(i)
		}
		order = append(order, name)
	}
	for i := len(names) - 1; i >= 0; i-- {
		visit(names[i])
	}
	// Each proto came after those it imports; turned round, before them.
	for i, j := 0, len(order)-1; i < j; i, j = i+1, j-1 {
		order[i], order[j] = order[j], order[i]
	}
	return order
}
