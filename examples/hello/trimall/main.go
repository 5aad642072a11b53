// Command trimall runs tagtrim once for every proto below idl, at any depth,
// but hz's annotations (idl/api.proto), each proto before those it imports:
// hz regenerates the models of a proto's imports untrimmed, so an imported
// proto's own run has to come later. Import paths are taken as relative to
// idl, as hz's -I idl has them: an import names the file that opening
// idl/<import> finds, as the file system finds it (without regard to letter
// case on Windows and macOS); imports from outside idl are not followed.
//
// Before it runs anything it reads every proto, and where the models of
// several would land in one file, it names them and fails: hz puts a model in
// the folder below biz/model that its go_package names (the proto's package
// where there is none), named after the proto.
//
// After the runs, and after the first run that fails, it checks: every .pb.go
// below biz/model that still holds ,omitempty, other than the model of hz's
// annotations, is named, and then trimall fails. So does a project with no
// model to check.
//
// Copy this folder into the project root, and run it there, in any shell:
//
//	go run ./trimall
//
// It shows each command and its output as make would, stops running at the
// first run that fails, and exits with that run's exit status.
package main

import (
	"bytes"
	"errors"
	"fmt"
	"io/fs"
	"os"
	"os/exec"
	"path"
	"path/filepath"
	"regexp"
	"runtime"
	"sort"
	"strings"
	"unicode"
)

// A proto below idl, as trimall reads it.
type proto struct {
	name    string      // relative to idl, in slash form
	info    fs.FileInfo // the file, for telling which file an import names
	imports []string    // the import lines' paths
	model   string      // the file hz writes its model to, in slash form; "" where unknown
}

func main() {
	protos, err := readProtos()
	if err != nil {
		fmt.Fprintln(os.Stderr, "trimall:", err)
		os.Exit(1)
	}
	annotations, runs := splitAnnotations(protos)
	if shared := sharedModels(protos); len(shared) > 0 {
		for _, line := range shared {
			fmt.Fprintln(os.Stderr, "trimall:", line)
		}
		os.Exit(1)
	}
	status := 0
	for _, p := range importersFirst(runs) {
		if status = run(filepath.Join("idl", filepath.FromSlash(p.name))); status != 0 {
			break
		}
	}
	// What is left is named even where a run failed: the runs' own failure
	// says nothing of the models that others left.
	if err := check(annotations); err != nil {
		fmt.Fprintln(os.Stderr, "trimall:", err)
		if status == 0 {
			status = 1
		}
	}
	os.Exit(status)
}

// run runs tagtrim on the proto and returns its exit status.
func run(proto string) int {
	fmt.Println("tagtrim", proto)
	cmd := exec.Command("tagtrim", proto)
	cmd.Stdin, cmd.Stdout, cmd.Stderr = os.Stdin, os.Stdout, os.Stderr
	err := cmd.Run()
	if err == nil {
		return 0
	}
	var exit *exec.ExitError
	if errors.As(err, &exit) && exit.ExitCode() > 0 {
		return exit.ExitCode()
	}
	fmt.Fprintf(os.Stderr, "trimall: tagtrim %s: %v\n", proto, err)
	return 1
}

// readProtos reads every proto below idl, in the order of their names.
func readProtos() ([]*proto, error) {
	module := ""
	if text, err := os.ReadFile(sysPath("go.mod")); err == nil {
		if m := moduleLine.FindSubmatch(text); m != nil {
			module = strings.Trim(string(m[1]), `"`)
		}
	}
	var protos []*proto
	err := walk("idl", func(name string, d fs.DirEntry) error {
		if d.IsDir() || !strings.HasSuffix(name, ".proto") {
			return nil
		}
		info, err := os.Stat(sysPath(name))
		if err != nil {
			return shown(err, name)
		}
		text, err := os.ReadFile(sysPath(name))
		if err != nil {
			return shown(err, name)
		}
		s := readSource(string(text))
		p := &proto{name: strings.TrimPrefix(name, "idl/"), info: info, imports: s.imports}
		if folder, ok := modelFolder(s, module); ok {
			p.model = path.Join("biz/model", folder, strings.TrimSuffix(path.Base(name), ".proto")+".pb.go")
		}
		protos = append(protos, p)
		return nil
	})
	return protos, err
}

var moduleLine = regexp.MustCompile(`(?m)^module\s+(\S+)`)

// modelFolder is the folder below biz/model where hz writes the model of a
// proto read as s, in a module of that path: the go_package's import path,
// the part before any ";" (the package where there is none, dots kept),
// less the module path and then biz/model at its front where they are there.
// "<module>/c/d" and "<module>/biz/model/c/d" both give c/d, "x/y/z" gives
// x/y/z.
func modelFolder(s source, module string) (string, bool) {
	p := s.goPackage
	if p == "" {
		p = s.pkg
	}
	if p == "" {
		return "", false
	}
	if rest, ok := cutPath(p, module); ok && module != "" {
		p = rest
		if rest, ok := cutPath(p, "biz/model"); ok {
			p = rest
		}
	}
	return strings.Trim(path.Clean("/"+p), "/"), true
}

// cutPath is p less the folders prefix at its front, where more follows.
func cutPath(p, prefix string) (string, bool) {
	if strings.HasPrefix(p, prefix+"/") {
		return p[len(prefix)+1:], true
	}
	return p, false
}

// splitAnnotations takes hz's annotations, idl/api.proto as the file system
// finds it, out of the protos to run.
func splitAnnotations(protos []*proto) (annotations *proto, runs []*proto) {
	api, err := os.Stat(sysPath("idl/api.proto"))
	for _, p := range protos {
		if err == nil && os.SameFile(p.info, api) {
			annotations = p
		} else {
			runs = append(runs, p)
		}
	}
	return annotations, runs
}

// sharedModels says, for each file that the models of several protos land
// in, which protos those are: hz writes one over the other, and one of them
// is always left untrimmed.
func sharedModels(protos []*proto) []string {
	var groups [][]*proto
	stats := map[string]fs.FileInfo{}
	for _, p := range protos {
		if p.model == "" {
			continue
		}
		if info, err := os.Stat(sysPath(p.model)); err == nil {
			stats[p.model] = info
		}
		found := false
		for i, g := range groups {
			if sameModel(g[0].model, p.model, stats) {
				groups[i] = append(g, p)
				found = true
				break
			}
		}
		if !found {
			groups = append(groups, []*proto{p})
		}
	}
	var lines []string
	for _, g := range groups {
		if len(g) < 2 {
			continue
		}
		names := make([]string, len(g))
		for i, p := range g {
			names[i] = filepath.Join("idl", filepath.FromSlash(p.name))
		}
		last := len(names) - 1
		lines = append(lines, fmt.Sprintf("one model file for %s and %s: %s (give each proto a go_package of its own folder)",
			strings.Join(names[:last], ", "), names[last], filepath.FromSlash(g[0].model)))
	}
	return lines
}

// sameModel tells whether the model files a and b are one file, asking the
// file system where both are there and, where they are not yet, comparing
// their names as it would.
func sameModel(a, b string, stats map[string]fs.FileInfo) bool {
	if sa, sb := stats[a], stats[b]; sa != nil && sb != nil {
		return os.SameFile(sa, sb)
	}
	return nameKey(a) == nameKey(b)
}

// nameKey is the form of a path under which the system's own file systems
// take two names for one: NTFS by its upper-case table, which maps a letter
// to its capital only where that capital maps back to it (ſ, ı, ς and ǅ are
// kept apart from S, I, Σ and Ǆ), and only in the Basic Multilingual Plane;
// macOS's by ASCII letters, as tagtrim compares them there; Linux's byte for
// byte.
func nameKey(name string) string {
	switch runtime.GOOS {
	case "windows":
		return strings.Map(func(r rune) rune {
			if u := unicode.ToUpper(r); r <= 0xFFFF && u <= 0xFFFF && unicode.ToLower(u) == r {
				return u
			}
			return r
		}, name)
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

// importersFirst orders the protos so that each comes before every proto it
// imports, however deep; otherwise in the order of their names.
func importersFirst(protos []*proto) []*proto {
	// An import names the proto that opening idl/<import> finds.
	imported := func(i string) *proto {
		info, err := os.Stat(sysPath(path.Join("idl", i)))
		if err != nil {
			return nil
		}
		for _, p := range protos {
			if os.SameFile(p.info, info) {
				return p
			}
		}
		return nil
	}
	sorted := append([]*proto(nil), protos...)
	sort.Slice(sorted, func(i, j int) bool { return sorted[i].name < sorted[j].name })
	var order []*proto
	seen := map[*proto]bool{}
	var visit func(*proto)
	visit = func(p *proto) {
		if seen[p] {
			return
		}
		seen[p] = true
		for _, i := range p.imports {
			if q := imported(i); q != nil {
				visit(q)
			}
		}
		order = append(order, p)
	}
	for i := len(sorted) - 1; i >= 0; i-- {
		visit(sorted[i])
	}
	// Each proto came after those it imports; turned round, before them.
	for i, j := 0, len(order)-1; i < j; i, j = i+1, j-1 {
		order[i], order[j] = order[j], order[i]
	}
	return order
}

// check names every model below biz/model that still holds ,omitempty,
// leaving out the model of hz's annotations alone, and fails if there is
// one, or if there is no model at all to check.
func check(annotations *proto) error {
	const tag = ",omitempty"
	var theirs fs.FileInfo
	if annotations != nil && annotations.model != "" {
		theirs, _ = os.Stat(sysPath(annotations.model))
	}
	models, left := 0, 0
	err := walk("biz/model", func(name string, d fs.DirEntry) error {
		if d.IsDir() || !strings.HasSuffix(name, ".pb.go") {
			return nil
		}
		info, err := os.Stat(sysPath(name))
		if err != nil || !info.Mode().IsRegular() {
			return nil
		}
		if theirs != nil && os.SameFile(info, theirs) {
			return nil
		}
		models++
		text, err := os.ReadFile(sysPath(name))
		if err != nil {
			return shown(err, name)
		}
		if !bytes.Contains(text, []byte(tag)) {
			return nil
		}
		left++
		why := ""
		// tagtrim's rule for hz's annotations is case-sensitive everywhere.
		if top := strings.SplitN(strings.TrimPrefix(name, "biz/model/"), "/", 2); len(top) == 2 && strings.HasPrefix(top[0], "api") {
			why = " (tagtrim leaves out every folder whose name begins with api: give this model another folder)"
		}
		fmt.Fprintf(os.Stderr, "trimall: still holds %s: %s%s\n", tag, filepath.FromSlash(name), why)
		return nil
	})
	if errors.Is(err, fs.ErrNotExist) && models == 0 {
		err = nil
	}
	switch {
	case err != nil:
		return err
	case models == 0:
		return errors.New("biz/model: no model to check")
	case left > 0:
		return fmt.Errorf("%d of %d models still hold %s", left, models, tag)
	}
	return nil
}

// walk calls visit for every entry below dir, a path in slash form, in the
// order of their names, each directory before its contents.
func walk(dir string, visit func(name string, d fs.DirEntry) error) error {
	entries, err := os.ReadDir(sysPath(dir))
	if err != nil {
		return shown(err, filepath.FromSlash(dir))
	}
	for _, d := range entries {
		name := dir + "/" + d.Name()
		if err := visit(name, d); err != nil {
			return err
		}
		if d.IsDir() {
			if err := walk(name, visit); err != nil {
				return err
			}
		}
	}
	return nil
}

var workDir, _ = os.Getwd()

// sysPath is the path by which the system is asked for the file at name, a
// path relative to the working directory in slash form. On Windows that is
// the \\?\ form of its full path, as tagtrim reaches files: through any other
// form nul.pb.go, aux.pb.go and con.pb.go are devices and a folder "sub." is
// "sub". Elsewhere it is name itself.
func sysPath(name string) string {
	name = path.Clean(name)
	if runtime.GOOS != "windows" {
		return name
	}
	dir := workDir
	switch {
	case strings.HasPrefix(dir, `\\?\`):
	case strings.HasPrefix(dir, `\\`):
		dir = `\\?\UNC\` + dir[2:]
	default:
		dir = `\\?\` + dir
	}
	return strings.TrimSuffix(dir, `\`) + `\` + strings.ReplaceAll(name, "/", `\`)
}

// shown gives err the path as trimall names it, in place of the system's.
func shown(err error, name string) error {
	var e *fs.PathError
	if errors.As(err, &e) {
		return &fs.PathError{Op: e.Op, Path: filepath.FromSlash(name), Err: e.Err}
	}
	return err
}

// The proto reader, from here to its end below: the tests' stand-in hz reads
// protos with the same lines, which the project's lint keeps the same.
// What is read of a proto.
type source struct {
	imports   []string
	goPackage string // the go_package option's import path, before any ";"
	pkg       string // the package, dots kept
}

// readSource reads the proto source text as protoc reads it: comments passed
// over, strings in either quote with their escapes, adjacent strings as one;
// only statements at the file's top level, outside every block, count.
func readSource(text string) source {
	var s source
	t := tokenize(text)
	depth := 0
	for i := 0; i < len(t); i++ {
		switch {
		case t[i] == "{":
			depth++
		case t[i] == "}":
			if depth > 0 {
				depth--
			}
		case depth > 0:
		case t[i] == "import":
			j := i + 1
			if j < len(t) && (t[j] == "public" || t[j] == "weak") {
				j++
			}
			if v, n := stringAt(t, j); n > 0 {
				s.imports = append(s.imports, v)
				i = j + n - 1
			}
		case t[i] == "package" && s.pkg == "":
			name := ""
			j := i + 1
			for ; j < len(t) && t[j] != ";" && t[j] != "{"; j++ {
				name += t[j]
			}
			if j < len(t) && t[j] == ";" && packageName.MatchString(name) {
				s.pkg = name
			}
		case t[i] == "option" && s.goPackage == "" && i+2 < len(t) && t[i+1] == "go_package" && t[i+2] == "=":
			if v, _ := stringAt(t, i+3); v != "" {
				s.goPackage, _, _ = strings.Cut(v, ";")
			}
		}
	}
	return s
}

var packageName = regexp.MustCompile(`^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*$`)

// stringAt is the value of the string literals that start at t[i], adjacent
// ones joined as protoc joins them, and how many they are.
func stringAt(t []string, i int) (string, int) {
	v, n := "", 0
	for ; i+n < len(t) && (t[i+n][0] == '"' || t[i+n][0] == '\''); n++ {
		v += unquote(t[i+n])
	}
	return v, n
}

// tokenize splits proto source into words (letters, digits and _), string
// literals (quotes kept) and single marks, passing over white space and
// comments.
func tokenize(text string) []string {
	var t []string
	word := func(c byte) bool {
		return c == '_' || '0' <= c && c <= '9' || 'a' <= c && c <= 'z' || 'A' <= c && c <= 'Z'
	}
	for i := 0; i < len(text); {
		c := text[i]
		start := i
		switch {
		case c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v':
			i++
			continue
		case strings.HasPrefix(text[i:], "//"):
			if end := strings.IndexByte(text[i:], '\n'); end >= 0 {
				i += end + 1
			} else {
				i = len(text)
			}
			continue
		case strings.HasPrefix(text[i:], "/*"):
			if end := strings.Index(text[i+2:], "*/"); end >= 0 {
				i += 2 + end + 2
			} else {
				i = len(text)
			}
			continue
		case word(c):
			for i < len(text) && word(text[i]) {
				i++
			}
		case c == '"' || c == '\'':
			for i++; i < len(text) && text[i] != c && text[i] != '\n'; i++ {
				if text[i] == '\\' {
					i++
				}
			}
			if i < len(text) && text[i] == c {
				i++
			}
			i = min(i, len(text))
		default:
			i++
		}
		t = append(t, text[start:i])
	}
	return t
}

func min(a, b int) int {
	if a < b {
		return a
	}
	return b
}

// unquote is the text a string literal stands for, its escapes decoded as
// protoc decodes them: \n and the like, octal, \x hex, \u and \U.
func unquote(lit string) string {
	body := lit[1:]
	if len(body) > 0 && body[len(body)-1] == lit[0] {
		body = body[:len(body)-1]
	}
	hex := func(c byte) int {
		switch {
		case '0' <= c && c <= '9':
			return int(c - '0')
		case 'a' <= c && c <= 'f':
			return int(c-'a') + 10
		case 'A' <= c && c <= 'F':
			return int(c-'A') + 10
		}
		return -1
	}
	var out strings.Builder
	for i := 0; i < len(body); i++ {
		if body[i] != '\\' || i+1 == len(body) {
			out.WriteByte(body[i])
			continue
		}
		i++
		e := body[i]
		switch {
		case strings.IndexByte("abfnrtv", e) >= 0:
			out.WriteByte("\a\b\f\n\r\t\v"[strings.IndexByte("abfnrtv", e)])
		case e == 'x' || e == 'X':
			v, n := 0, 0
			for ; n < 2 && i+1 < len(body) && hex(body[i+1]) >= 0; n++ {
				i++
				v = v*16 + hex(body[i])
			}
			if n == 0 {
				out.WriteByte(e)
			} else {
				out.WriteByte(byte(v))
			}
		case e == 'u' || e == 'U':
			digits := 4
			if e == 'U' {
				digits = 8
			}
			v, n := 0, 0
			for ; n < digits && i+1 < len(body) && hex(body[i+1]) >= 0; n++ {
				i++
				v = v*16 + hex(body[i])
			}
			if n == digits && v <= 0x10FFFF {
				out.WriteRune(rune(v))
			}
		case '0' <= e && e <= '7':
			v := int(e - '0')
			for n := 1; n < 3 && i+1 < len(body) && '0' <= body[i+1] && body[i+1] <= '7'; n++ {
				i++
				v = v*8 + int(body[i]-'0')
			}
			out.WriteByte(byte(v))
		default:
			out.WriteByte(e) // \\, \', \" and \? stand for themselves
		}
	}
	return out.String()
}

// The end of the proto reader.
