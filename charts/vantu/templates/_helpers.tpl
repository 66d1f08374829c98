{{/* Names and labels. */}}
{{- define "vantu.fullname" -}}
{{- if contains .Chart.Name .Release.Name -}}
{{- .Release.Name | trunc 63 | trimSuffix "-" -}}
{{- else -}}
{{- printf "%s-%s" .Release.Name .Chart.Name | trunc 63 | trimSuffix "-" -}}
{{- end -}}
{{- end -}}

{{- define "vantu.selectorLabels" -}}
app.kubernetes.io/name: {{ .Chart.Name }}
app.kubernetes.io/instance: {{ .Release.Name }}
{{- end -}}

{{- define "vantu.labels" -}}
{{ include "vantu.selectorLabels" . }}
app.kubernetes.io/version: {{ .Chart.AppVersion | quote }}
app.kubernetes.io/managed-by: {{ .Release.Service }}
helm.sh/chart: {{ printf "%s-%s" .Chart.Name .Chart.Version }}
{{- end -}}

{{- define "vantu.keysSecret" -}}
{{- .Values.keys.existingSecret | default (printf "%s-keys" (include "vantu.fullname" .)) -}}
{{- end -}}

{{/* The admin API listens on the data port plus one. */}}
{{- define "vantu.adminPort" -}}
{{- add (int .Values.server.port) 1 -}}
{{- end -}}

{{/* Where the server keeps its metrics history, and a file store its files. */}}
{{- define "vantu.stateDir" -}}/var/lib/vantu/state{{- end -}}
{{- define "vantu.storeDir" -}}/var/lib/vantu/store{{- end -}}

{{/* Checks of the values that would otherwise render a server that cannot start. */}}
{{- define "vantu.check" -}}
{{- $mode := .Values.storage.mode -}}
{{- if not (has $mode (list "memory" "file" "direct")) -}}
{{- fail (printf "storage.mode must be memory, file or direct, not %q" (toString $mode)) -}}
{{- end -}}
{{- if lt (int .Values.replicas) 1 -}}
{{- fail "replicas must be at least 1" -}}
{{- end -}}
{{- $port := int .Values.server.port -}}
{{- if or (lt $port 1) (gt $port 65534) -}}
{{- fail (printf "server.port must be between 1 and 65534 (the admin API takes the next port), not %v" .Values.server.port) -}}
{{- end -}}
{{- if lt (int .Values.memory.poolGiB) 1 -}}
{{- fail "memory.poolGiB must be at least 1: the server refuses a pool below 1 GiB" -}}
{{- end -}}
{{- if lt (int .Values.memory.slabMiB) 1 -}}
{{- fail "memory.slabMiB must be at least 1" -}}
{{- end -}}
{{- if lt (int .Values.storage.blockSizeMiB) 1 -}}
{{- fail "storage.blockSizeMiB must be at least 1" -}}
{{- end -}}
{{- if .Values.memory.hugePages -}}
{{- $req := (.Values.resources | default dict).requests | default dict -}}
{{- if not (or $req.memory $req.cpu) -}}
{{- fail "memory.hugePages needs resources.requests.memory or resources.requests.cpu: Kubernetes refuses huge pages without them" -}}
{{- end -}}
{{- end -}}
{{- if eq $mode "file" -}}
{{- if not .Values.storage.files -}}
{{- fail "storage.mode file needs at least one entry in storage.files" -}}
{{- end -}}
{{- range .Values.storage.files -}}
{{- if not (regexMatch "^[A-Za-z0-9._-]+$" (toString (required "every entry of storage.files needs a name" .name))) -}}
{{- fail (printf "storage.files: %q is not a plain file name" (toString .name)) -}}
{{- end -}}
{{- end -}}
{{- end -}}
{{- if eq $mode "direct" -}}
{{- if not .Values.storage.drives -}}
{{- fail "storage.mode direct needs at least one entry in storage.drives (path and size of each drive)" -}}
{{- end -}}
{{- if gt (len .Values.storage.drives) 64 -}}
{{- fail "storage.drives: a drive set holds at most 64 drives" -}}
{{- end -}}
{{- range .Values.storage.drives -}}
{{- if not (hasPrefix "/dev/" (toString (required "every entry of storage.drives needs a path" .path))) -}}
{{- fail (printf "storage.drives: %q is not a device path under /dev/" (toString .path)) -}}
{{- end -}}
{{- $_ := required (printf "storage.drives: %s needs a size" .path) .size -}}
{{- end -}}
{{- end -}}
{{- end -}}

{{/* Drive paths of the server configuration, in set order. */}}
{{- define "vantu.drivePaths" -}}
{{- $paths := list -}}
{{- if eq .Values.storage.mode "file" -}}
{{- range .Values.storage.files -}}
{{- $paths = append $paths (printf "%s/%s" (include "vantu.storeDir" $) .name) -}}
{{- end -}}
{{- else if eq .Values.storage.mode "direct" -}}
{{- range .Values.storage.drives -}}
{{- $paths = append $paths .path -}}
{{- end -}}
{{- end -}}
{{- toJson $paths -}}
{{- end -}}

{{/*
The server's configuration file. Keys are never written here: the server reads them from
VANTU_AUTH_KEY and VANTU_MASTER_KEY, which come from the keys Secret.
*/}}
{{- define "vantu.config" -}}
{{- $host := toString .Values.server.bindAddress -}}
{{- if contains ":" $host }}{{ $host = printf "[%s]" (trimAll "[]" $host) }}{{ end -}}
network:
  address: {{ printf "%s:%d" $host (int .Values.server.port) | quote }}
memory:
  block_size: {{ int .Values.memory.slabMiB }} MiB
  max_size: {{ int .Values.memory.poolGiB }} GiB
rdma:
  devices: {{ toJson (.Values.rdma.devices | default list) }}
storage:
  mode: {{ .Values.storage.mode }}
  block_size: {{ int .Values.storage.blockSizeMiB }} MiB
{{- if eq .Values.storage.mode "memory" }}
  max_size: {{ .Values.storage.memoryMaxSize | quote }}
{{- end }}
{{- if eq .Values.storage.mode "file" }}
  drives:
{{- range .Values.storage.files }}
    - media: {{ printf "%s/%s" (include "vantu.storeDir" $) .name | quote }}
{{- if .maxSize }}
      max_size: {{ .maxSize | quote }}
{{- end }}
{{- end }}
{{- end }}
{{- if eq .Values.storage.mode "direct" }}
  drives:
{{- range .Values.storage.drives }}
    - media: {{ .path | quote }}
{{- end }}
{{- end }}
  sync_journal: {{ .Values.storage.syncJournal }}
  verify_on_read: {{ .Values.storage.verifyOnRead }}
  eviction:
    enabled: {{ .Values.storage.eviction.enabled }}
    high_watermark: {{ int .Values.storage.eviction.highWatermark }}
    low_watermark: {{ int .Values.storage.eviction.lowWatermark }}
logging:
  level: {{ .Values.server.logLevel | quote }}
  format: {{ .Values.server.logFormat | quote }}
crypto:
  enabled: {{ .Values.encryption.enabled }}
{{- end -}}

{{/*
The container's user: raw drives (owned by root on the node) and the memory locking that RDMA
registration needs (CAP_IPC_LOCK, which only root's processes hold in a container) need root
without any other capability; memory and file stores without RDMA run as an unprivileged user.
*/}}
{{- define "vantu.needsRoot" -}}
{{- if or (eq .Values.storage.mode "direct") .Values.rdma.resourceName -}}true{{- end -}}
{{- end -}}

{{- define "vantu.containerSecurityContext" -}}
allowPrivilegeEscalation: false
privileged: false
readOnlyRootFilesystem: true
capabilities:
  drop: ["ALL"]
{{- if .Values.rdma.resourceName }}
  add: ["IPC_LOCK"]
{{- end }}
{{- end -}}

{{- define "vantu.keyEnv" -}}
- name: VANTU_AUTH_KEY
  valueFrom:
    secretKeyRef:
      name: {{ include "vantu.keysSecret" . }}
      key: {{ .Values.keys.authKeyName }}
{{- if .Values.encryption.enabled }}
- name: VANTU_MASTER_KEY
  valueFrom:
    secretKeyRef:
      name: {{ include "vantu.keysSecret" . }}
      key: {{ .Values.keys.masterKeyName }}
{{- end }}
{{- end -}}
