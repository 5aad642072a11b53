// Command trimall runs tagtrim once for every proto below idl, at any depth,
// but hz's annotations (idl/api.proto), each proto before those it imports:
// hz regenerates the models of a proto's imports untrimmed, so an imported
// proto's own run has to come later. Import paths are taken as relative to
// idl, as hz's -I idl has them, and compared as the file system compares
// names (without regard to letter case on Windows and macOS); imports from
// outside idl are not followed.
//
// After the runs it checks: every .pb.go below biz/model that still holds
// ,omitempty, other than hz's annotations in biz/model/api, is named, and
// then trimall fails. So does a project with no model to check.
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
	"bytes"
	"errors"
	"fmt"
	"io/fs"
	"os"
	"os/exec"
	"path/filepath"
	"regexp"
	"runtime"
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
	if err := check(filepath.Join("biz", "model")); err != nil {
		fmt.Fprintln(os.Stderr, "trimall:", err)
		os.Exit(1)
	}
}

// nameKey is the form of a file name under which the system's own file
// systems take two names for one, as tagtrim compares them: NTFS by its
// upper-case table, macOS's by ASCII letters, Linux's byte for byte.
func nameKey(name string) string {
	switch runtime.GOOS {
	case "windows":
		return strings.ToUpper(name)
	case "darwin":
		return strings.Map(func(r rune) rune {
			if 'a' <= r && r <= 'z' {
				return r - 'a' + 'A'
			}
			return r
		}, name)
	}
	return name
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
		if nameKey(name) == nameKey("api.proto") {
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
	// An import names a proto as the file system finds it.
	byKey := map[string]string{}
	for _, name := range names {
		byKey[nameKey(name)] = name
	}
	var order []string
	seen := map[string]bool{}
	var visit func(string)
	visit = func(name string) {
		if seen[name] {
			return
		}
		seen[name] = true
		for _, i := range imports[name] {
			if proto, ours := byKey[nameKey(i)]; ours {
				visit(proto)
			}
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

// check names every model below dir (biz/model) that still holds
// ,omitempty, leaving out hz's annotations in dir/api alone, and fails if
// there is one, or if there is no model at all to check.
func check(dir string) error {
	const tag = ",omitempty"
	models, left := 0, 0
	err := filepath.WalkDir(dir, func(path string, d fs.DirEntry, err error) error {
		if err != nil {
			return err
		}
		rel, _ := filepath.Rel(dir, path)
		// tagtrim's own rule for hz's annotations is case-sensitive everywhere.
		top := strings.SplitN(filepath.ToSlash(rel), "/", 2)[0]
		if d.IsDir() {
			if top == "api" {
				return filepath.SkipDir
			}
			return nil
		}
		if !strings.HasSuffix(path, ".pb.go") {
			return nil
		}
		if d.Type()&fs.ModeSymlink != 0 {
			if info, err := os.Stat(path); err != nil || !info.Mode().IsRegular() {
				return nil
			}
		} else if !d.Type().IsRegular() {
			return nil
		}
		models++
		text, err := os.ReadFile(path)
		if err != nil {
			return err
		}
		if !bytes.Contains(text, []byte(tag)) {
			return nil
		}
		left++
		why := ""
		if rel != top && strings.HasPrefix(top, "api") {
			why = " (tagtrim leaves out every folder whose name begins with api: give this model another folder)"
		}
		fmt.Fprintf(os.Stderr, "trimall: still holds %s: %s%s\n", tag, path, why)
		return nil
	})
	if errors.Is(err, fs.ErrNotExist) && models == 0 {
		err = nil
	}
	switch {
	case err != nil:
		return err
	case models == 0:
		return fmt.Errorf("%s: no model to check", filepath.ToSlash(dir))
	case left > 0:
		return fmt.Errorf("%d of %d models still hold %s", left, models, tag)
	}
	return nil
}
