// Renders a Helm chart's templates as `helm template` does, for the chart test: Go's text/template
// with the Sprig functions and the functions and objects Helm adds (include, tpl, required, fail,
// toYaml and its kin, lookup, .Release, .Chart, .Values, .Capabilities, .Template). Values are
// read as Helm reads them: YAML through JSON, so every number is a float64 in the templates.
//
//	render -chart <dir or .tgz> [-f values.yaml]... [-name vantu] [-namespace default] \
//	    -out manifests.yaml [-notes notes.txt]
//
// The manifests are written as one YAML stream, each document headed by "# Source: <template>".
// A template that fails, or renders a document that is not YAML, ends the run with status 1 and
// the error on standard error.
package main

import (
	"archive/tar"
	"bytes"
	"compress/gzip"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"os"
	"path"
	"path/filepath"
	"sort"
	"strings"
	"text/template"

	"github.com/Masterminds/sprig"
	yaml "gopkg.in/yaml.v2"
)

type fileList []string

func (f *fileList) String() string     { return strings.Join(*f, ",") }
func (f *fileList) Set(v string) error { *f = append(*f, v); return nil }

// The chart's files by path relative to the chart's root.
type chartFiles map[string][]byte

func loadDir(dir string) (chartFiles, error) {
	files := chartFiles{}
	err := filepath.Walk(dir, func(p string, info os.FileInfo, err error) error {
		if err != nil || info.IsDir() {
			return err
		}
		rel, err := filepath.Rel(dir, p)
		if err != nil {
			return err
		}
		data, err := os.ReadFile(p)
		files[filepath.ToSlash(rel)] = data
		return err
	})
	return files, err
}

// A packaged chart: every entry lies under <chart name>/.
func loadArchive(file string) (chartFiles, error) {
	f, err := os.Open(file)
	if err != nil {
		return nil, err
	}
	defer f.Close()
	zr, err := gzip.NewReader(f)
	if err != nil {
		return nil, fmt.Errorf("%s: %v", file, err)
	}
	tr := tar.NewReader(zr)
	files := chartFiles{}
	for {
		h, err := tr.Next()
		if err == io.EOF {
			break
		}
		if err != nil {
			return nil, fmt.Errorf("%s: %v", file, err)
		}
		if h.Typeflag != tar.TypeReg {
			continue
		}
		parts := strings.SplitN(h.Name, "/", 2)
		if len(parts) != 2 {
			return nil, fmt.Errorf("%s: entry %q is not under the chart's directory", file, h.Name)
		}
		data, err := io.ReadAll(tr)
		if err != nil {
			return nil, err
		}
		files[parts[1]] = data
	}
	return files, nil
}

// YAML read as Helm reads values and Chart.yaml: through JSON, so maps have string keys and
// numbers are float64.
func yamlToJSONValue(data []byte) (interface{}, error) {
	var raw interface{}
	if err := yaml.Unmarshal(data, &raw); err != nil {
		return nil, err
	}
	j, err := json.Marshal(jsonable(raw))
	if err != nil {
		return nil, err
	}
	var out interface{}
	err = json.Unmarshal(j, &out)
	return out, err
}

// yaml.v2 gives map[interface{}]interface{}; JSON needs string keys.
func jsonable(v interface{}) interface{} {
	switch t := v.(type) {
	case map[interface{}]interface{}:
		m := map[string]interface{}{}
		for k, e := range t {
			m[fmt.Sprint(k)] = jsonable(e)
		}
		return m
	case []interface{}:
		for i := range t {
			t[i] = jsonable(t[i])
		}
	}
	return v
}

func readValues(data []byte) (map[string]interface{}, error) {
	v, err := yamlToJSONValue(data)
	if err != nil {
		return nil, err
	}
	if v == nil {
		return map[string]interface{}{}, nil
	}
	m, ok := v.(map[string]interface{})
	if !ok {
		return nil, errors.New("values are not a mapping")
	}
	return m, nil
}

// Helm's coalescing of user values over the chart's: maps merge key by key, anything else
// replaces, and a null removes the chart's key.
func coalesce(dst, src map[string]interface{}) {
	for k, v := range src {
		if v == nil {
			delete(dst, k)
			continue
		}
		sm, sok := v.(map[string]interface{})
		dm, dok := dst[k].(map[string]interface{})
		if sok && dok {
			coalesce(dm, sm)
		} else {
			dst[k] = v
		}
	}
}

// toYaml as Helm's: JSON first, then YAML of that, without the final line feed.
func toYAML(v interface{}) (string, error) {
	j, err := json.Marshal(v)
	if err != nil {
		return "", err
	}
	var obj interface{}
	if err := yaml.Unmarshal(j, &obj); err != nil {
		return "", err
	}
	y, err := yaml.Marshal(obj)
	if err != nil {
		return "", err
	}
	return strings.TrimSuffix(string(y), "\n"), nil
}

type versionSet []string

func (v versionSet) Has(apiVersion string) bool {
	for _, e := range v {
		if e == apiVersion {
			return true
		}
	}
	return false
}

func main() {
	var valueFiles fileList
	chart := flag.String("chart", "", "chart directory or packaged chart (.tgz)")
	flag.Var(&valueFiles, "f", "values file, later ones win (repeatable)")
	name := flag.String("name", "vantu", "release name")
	namespace := flag.String("namespace", "default", "release namespace")
	out := flag.String("out", "", "file for the rendered manifests")
	notes := flag.String("notes", "", "file for the rendered NOTES.txt")
	flag.Parse()
	if *chart == "" || *out == "" {
		fmt.Fprintln(os.Stderr, "render: -chart and -out are required")
		os.Exit(2)
	}
	if err := run(*chart, valueFiles, *name, *namespace, *out, *notes); err != nil {
		fmt.Fprintf(os.Stderr, "render: %v\n", err)
		os.Exit(1)
	}
}

func run(chartPath string, valueFiles []string, release, namespace, outFile, notesFile string) error {
	var files chartFiles
	var err error
	if strings.HasSuffix(chartPath, ".tgz") {
		files, err = loadArchive(chartPath)
	} else {
		files, err = loadDir(chartPath)
	}
	if err != nil {
		return err
	}
	meta, err := yamlToJSONValue(files["Chart.yaml"])
	if err != nil || meta == nil {
		return fmt.Errorf("Chart.yaml: %v", err)
	}
	m := meta.(map[string]interface{})
	str := func(k string) string { s, _ := m[k].(string); return s }
	chartName := str("name")
	if chartName == "" {
		return errors.New("Chart.yaml has no name")
	}
	chartObj := map[string]interface{}{
		"Name": chartName, "Version": str("version"), "AppVersion": str("appVersion"),
		"Description": str("description"), "Type": str("type"), "APIVersion": str("apiVersion"),
	}

	values, err := readValues(files["values.yaml"])
	if err != nil {
		return fmt.Errorf("values.yaml: %v", err)
	}
	for _, f := range valueFiles {
		data, err := os.ReadFile(f)
		if err != nil {
			return err
		}
		user, err := readValues(data)
		if err != nil {
			return fmt.Errorf("%s: %v", f, err)
		}
		coalesce(values, user)
	}

	top := map[string]interface{}{
		"Values": values,
		"Chart":  chartObj,
		"Release": map[string]interface{}{
			"Name": release, "Namespace": namespace, "Service": "Helm",
			"IsInstall": true, "IsUpgrade": false, "Revision": 1,
		},
		"Capabilities": map[string]interface{}{
			"KubeVersion": map[string]interface{}{"Version": "v1.30.0", "Major": "1", "Minor": "30", "GitVersion": "v1.30.0"},
			"APIVersions": versionSet{"v1", "apps/v1", "storage.k8s.io/v1", "policy/v1"},
			"HelmVersion": map[string]interface{}{"Version": "v3.15.0"},
		},
	}

	var names []string
	for p := range files {
		if strings.HasPrefix(p, "templates/") {
			names = append(names, p)
		}
	}
	sort.Strings(names)

	funcs := sprig.TxtFuncMap()
	delete(funcs, "env")
	delete(funcs, "expandenv")
	t := template.New(chartName)
	const maxDepth = 1000
	depth := 0
	funcs["include"] = func(name string, data interface{}) (string, error) {
		if depth++; depth > maxDepth {
			return "", fmt.Errorf("include of %q nested more than %d deep", name, maxDepth)
		}
		defer func() { depth-- }()
		var b strings.Builder
		err := t.ExecuteTemplate(&b, name, data)
		return b.String(), err
	}
	funcs["tpl"] = func(text string, data interface{}) (string, error) {
		c, err := t.Clone()
		if err != nil {
			return "", err
		}
		c, err = c.New("tpl").Parse(text)
		if err != nil {
			return "", err
		}
		var b strings.Builder
		err = c.Execute(&b, data)
		return strings.ReplaceAll(b.String(), "<no value>", ""), err
	}
	funcs["required"] = func(msg string, v interface{}) (interface{}, error) {
		if v == nil {
			return nil, errors.New(msg)
		}
		if s, ok := v.(string); ok && s == "" {
			return nil, errors.New(msg)
		}
		return v, nil
	}
	funcs["fail"] = func(msg string) (string, error) { return "", errors.New(msg) }
	funcs["toYaml"] = func(v interface{}) string { s, _ := toYAML(v); return s }
	funcs["mustToYaml"] = toYAML
	funcs["fromYaml"] = func(s string) map[string]interface{} {
		m, err := readValues([]byte(s))
		if err != nil {
			return map[string]interface{}{"Error": err.Error()}
		}
		return m
	}
	funcs["fromJson"] = func(s string) map[string]interface{} {
		m := map[string]interface{}{}
		if err := json.Unmarshal([]byte(s), &m); err != nil {
			m["Error"] = err.Error()
		}
		return m
	}
	// No cluster to ask: lookup finds nothing, as under `helm template`.
	funcs["lookup"] = func(apiVersion, kind, namespace, name string) (map[string]interface{}, error) {
		return map[string]interface{}{}, nil
	}
	t.Funcs(funcs).Option("missingkey=zero")
	for _, n := range names {
		if _, err := t.New(path.Join(chartName, n)).Parse(string(files[n])); err != nil {
			return err
		}
	}

	var manifests bytes.Buffer
	for _, n := range names {
		base := path.Base(n)
		if strings.HasPrefix(base, "_") || base == "NOTES.txt" {
			continue
		}
		full := path.Join(chartName, n)
		text, err := execute(t, full, top, chartName)
		if err != nil {
			return err
		}
		for i, doc := range strings.Split(text, "\n---") {
			if strings.TrimSpace(doc) == "" {
				continue
			}
			var parsed interface{}
			if err := yaml.Unmarshal([]byte(doc), &parsed); err != nil {
				return fmt.Errorf("YAML parse error on %s (document %d): %v", full, i+1, err)
			}
			if parsed == nil {
				continue
			}
			fmt.Fprintf(&manifests, "---\n# Source: %s\n%s\n", full, strings.Trim(doc, "\n"))
		}
	}
	if err := os.WriteFile(outFile, manifests.Bytes(), 0o644); err != nil {
		return err
	}
	if notesFile != "" {
		if _, ok := files["templates/NOTES.txt"]; ok {
			text, err := execute(t, path.Join(chartName, "templates/NOTES.txt"), top, chartName)
			if err != nil {
				return err
			}
			return os.WriteFile(notesFile, []byte(text), 0o644)
		}
	}
	return nil
}

func execute(t *template.Template, name string, top map[string]interface{}, chartName string) (string, error) {
	data := map[string]interface{}{}
	for k, v := range top {
		data[k] = v
	}
	data["Template"] = map[string]interface{}{"Name": name, "BasePath": path.Join(chartName, "templates")}
	var b strings.Builder
	if err := t.ExecuteTemplate(&b, name, data); err != nil {
		return "", err
	}
	return strings.ReplaceAll(b.String(), "<no value>", ""), nil
}
