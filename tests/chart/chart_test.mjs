// The Helm chart, rendered and checked without a cluster:
//   1. the chart that the docs site ships (charts/vantu.tgz) is the one in charts/vantu, packed
//      reproducibly, and local-pv-example.yaml is shipped as it stands;
//   2. the chart is rendered by the Go renderer (text/template + Sprig + Helm's functions) for
//      each case of the table below; the cases that must fail fail with their message;
//   3. every rendered object, and every object of local-pv-example.yaml, is validated against the
//      Kubernetes API schemas of kubernetes-models, fields unknown to the schema included (the API
//      server's strict field validation refuses them);
//   4. the objects agree with each other (selectors, port names, volumes, the Secret's keys), and
//      no key is in a ConfigMap and no container is privileged;
//   5. the server configuration of the ConfigMap passes the server's own reader and start-up
//      checks (vantu_chart_config_check), with the keys of the rendered Secret in the environment.
//
//   node chart_test.mjs --render <renderer> --check <config checker> --charts <repo>/charts \
//       --web <repo>/assets --work <scratch dir> [--site <docs site dir>]
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const arg = (name, optional = false) => {
  const i = process.argv.indexOf(`--${name}`);
  if (i < 0 || i + 1 >= process.argv.length) {
    if (optional) return undefined;
    throw new Error(`missing --${name}`);
  }
  return process.argv[i + 1];
};
const renderer = arg('render');
const checker = arg('check');
const chartsDir = arg('charts');
const web = arg('web');
const work = arg('work');
const site = arg('site', true);
const load = (rel) => import(pathToFileURL(path.join(web, rel)).href);
const YAML = await load('node_modules/yaml/dist/index.js');
const { packChart } = await load('docs/chart-pack.mjs');

let passed = 0;
let failed = 0;
function check(ok, what, detail = '') {
  if (ok) {
    passed++;
  } else {
    failed++;
    console.log(`FAIL ${what}${detail ? `: ${detail}` : ''}`);
  }
  return ok;
}

// ---- the schemas ----

const models = {
  'v1/ConfigMap': ['node_modules/kubernetes-models/v1/ConfigMap.js', 'ConfigMap'],
  'v1/Secret': ['node_modules/kubernetes-models/v1/Secret.js', 'Secret'],
  'v1/Service': ['node_modules/kubernetes-models/v1/Service.js', 'Service'],
  'v1/PersistentVolume': ['node_modules/kubernetes-models/v1/PersistentVolume.js', 'PersistentVolume'],
  'apps/v1/StatefulSet': ['node_modules/kubernetes-models/apps/v1/StatefulSet.js', 'StatefulSet'],
  'storage.k8s.io/v1/StorageClass': ['node_modules/kubernetes-models/storage.k8s.io/v1/StorageClass.js', 'StorageClass'],
};

// The fields of each model's interface, read from its type declarations: property -> type text.
const declCache = new Map();
function declaration(dts) {
  if (declCache.has(dts)) return declCache.get(dts);
  const text = fs.readFileSync(dts, 'utf8');
  const imports = new Map();
  for (const m of text.matchAll(/import \{ (\w+) \} from "([^"]+)";/g)) {
    const spec = m[2];
    const file = spec.startsWith('.')
      ? path.resolve(path.dirname(dts), spec.replace(/\.js$/, '.d.ts'))
      : path.join(web, 'node_modules', `${spec}.d.ts`);
    imports.set(m[1], file);
  }
  const body = text.match(/export interface I\w+(?: extends [\w, ]+)? \{\n([\s\S]*?)\n\}/);
  let fields = null;
  if (body) {
    fields = new Map();
    let current = null;
    for (const line of body[1].split('\n')) {
      const p = line.match(/^ {4}"([^"]+)"\??: (.*)$/);
      if (p) {
        current = p[1];
        fields.set(current, p[2]);
      } else if (current && !/^\s*(\/\*\*|\*)/.test(line)) {
        fields.set(current, `${fields.get(current)} ${line.trim()}`);
      }
    }
    for (const [k, v] of fields) fields.set(k, v.replace(/\s+/g, ' ').replace(/;$/, ''));
  }
  const d = { imports, fields };
  declCache.set(dts, d);
  return d;
}

// Fields of `value` that its declared type does not have, as paths.
function unknownFields(value, type, dts, at, out) {
  type = type.trim();
  let m;
  if ((m = type.match(/^Array<(.+)>$/))) {
    if (Array.isArray(value)) value.forEach((v, i) => unknownFields(v, m[1], dts, `${at}[${i}]`, out));
    return;
  }
  if ((m = type.match(/^\{ \[key: string\]: (.+?);? \}$/))) {
    if (value && typeof value === 'object') for (const [k, v] of Object.entries(value)) unknownFields(v, m[1], dts, `${at}.${k}`, out);
    return;
  }
  const decl = declaration(dts);
  const file = decl.imports.get(type);
  if (!file || !value || typeof value !== 'object' || Array.isArray(value)) return;
  walk(value, file, at, out);
}
function walk(obj, dts, at, out) {
  const { fields } = declaration(dts);
  if (!fields) return; // an alias such as IntOrString or Quantity
  for (const [k, v] of Object.entries(obj)) {
    if (!fields.has(k)) out.push(`${at}.${k}`);
    else unknownFields(v, fields.get(k), dts, `${at}.${k}`, out);
  }
}

async function validate(obj, where) {
  const id = `${obj?.apiVersion}/${obj?.kind}`;
  const name = `${where} ${obj?.kind ?? '?'} ${obj?.metadata?.name ?? '?'}`;
  if (id === 'monitoring.coreos.com/v1/ServiceMonitor') {
    // The Prometheus Operator's CRD is not among the schemas: the fields the chart uses, by hand.
    const s = obj.spec ?? {};
    check(typeof obj.metadata?.name === 'string', `${name}: metadata.name`);
    check(s.selector?.matchLabels && typeof s.selector.matchLabels === 'object', `${name}: spec.selector.matchLabels`);
    check(Array.isArray(s.endpoints) && s.endpoints.length > 0, `${name}: spec.endpoints`);
    for (const e of s.endpoints ?? []) {
      check(typeof e.port === 'string' && typeof e.path === 'string', `${name}: an endpoint names a port and a path`, JSON.stringify(e));
      check(/^\d+[smh]$/.test(String(e.interval)), `${name}: endpoint interval is a duration`, String(e.interval));
      const extra = Object.keys(e).filter((k) => !['port', 'path', 'interval'].includes(k));
      check(extra.length === 0, `${name}: endpoint fields`, extra.join(', '));
    }
    return;
  }
  const model = models[id];
  if (!check(model, `${name}: a known kind`, id)) return;
  const cls = (await load(model[0]))[model[1]];
  try {
    new cls(obj).validate();
    check(true, name);
  } catch (e) {
    check(false, `${name} against the ${id} schema`, e.message);
  }
  const unknown = [];
  walk(obj, path.join(web, model[0].replace(/\.js$/, '.d.ts')), '', unknown);
  check(unknown.length === 0, `${name}: fields the ${id} schema does not have`, unknown.join(', '));
}

// ---- rendering ----

function render(chart, values, tag) {
  const out = path.join(work, `${tag}.yaml`);
  const notes = path.join(work, `${tag}.notes.txt`);
  const args = ['-chart', chart, '-name', 'vantu', '-namespace', 'kv', '-out', out, '-notes', notes];
  for (const v of values) args.push('-f', path.join(here, v));
  const r = spawnSync(renderer, args, { encoding: 'utf8' });
  if (r.status !== 0) return { error: (r.stderr || r.error?.message || '').trim() };
  const docs = YAML.parseAllDocuments(fs.readFileSync(out, 'utf8'));
  for (const d of docs) if (d.errors.length) return { error: `${tag}: ${d.errors[0].message}` };
  return { objects: docs.map((d) => d.toJS()).filter(Boolean), notes: fs.readFileSync(notes, 'utf8') };
}

const b64 = (s) => Buffer.from(s ?? '', 'base64').toString('utf8');

// The objects of one rendering agree with each other and keep the keys safe; returns the
// StatefulSet, the Secret's keys and the server configuration text.
function consistent(objects, tag, secretName) {
  const of = (kind) => objects.filter((o) => o.kind === kind);
  const [sts] = of('StatefulSet');
  const [svc] = of('Service');
  const [cm] = of('ConfigMap');
  if (!check(sts && svc && cm, `${tag}: a StatefulSet, a Service and a ConfigMap`)) return {};
  const pod = sts.spec.template;
  const labels = pod.metadata.labels;
  const matches = (sel) => Object.entries(sel ?? {}).every(([k, v]) => labels[k] === v);
  check(matches(sts.spec.selector.matchLabels), `${tag}: the StatefulSet's selector matches its pods`);
  check(matches(svc.spec.selector), `${tag}: the Service selects the pods`);
  check(sts.spec.serviceName === svc.metadata.name, `${tag}: the StatefulSet names the headless Service`);
  check(svc.spec.clusterIP === 'None', `${tag}: the Service is headless`);
  check(pod.spec.hostNetwork === true, `${tag}: host networking`);

  const containers = [...(pod.spec.initContainers ?? []), ...pod.spec.containers];
  const server = pod.spec.containers.find((c) => c.name === 'vantu');
  const portNames = new Set((server.ports ?? []).map((p) => p.name));
  const [data, admin] = ['data', 'admin'].map((n) => server.ports.find((p) => p.name === n)?.containerPort);
  check(admin === data + 1, `${tag}: the admin port is the data port plus one`, `${data} ${admin}`);
  for (const p of svc.spec.ports) check(portNames.has(p.targetPort), `${tag}: Service port ${p.name} targets a container port`);
  for (const [probe, wanted] of [['livenessProbe', '/v1/health'], ['readinessProbe', '/v1/ready'], ['startupProbe', '/v1/health']]) {
    const g = server[probe]?.httpGet;
    check(g?.path === wanted && portNames.has(g.port) && server.ports.find((p) => p.name === g.port).containerPort === admin,
      `${tag}: ${probe} asks ${wanted} on the admin port`, JSON.stringify(g));
  }
  for (const m of of('ServiceMonitor')) {
    check(Object.entries(m.spec.selector.matchLabels).every(([k, v]) => svc.metadata.labels[k] === v), `${tag}: the ServiceMonitor selects the Service`);
    check(m.spec.endpoints.every((e) => svc.spec.ports.some((p) => p.name === e.port) && e.path === '/v1/metrics'), `${tag}: the ServiceMonitor scrapes /v1/metrics on a Service port`);
  }

  const volumes = new Set((pod.spec.volumes ?? []).map((v) => v.name));
  const claims = new Map((sts.spec.volumeClaimTemplates ?? []).map((c) => [c.metadata.name, c.spec.volumeMode]));
  for (const c of containers) {
    for (const m of c.volumeMounts ?? []) check(volumes.has(m.name) || claims.get(m.name) === 'Filesystem', `${tag}: ${c.name} mounts ${m.name}, a volume or a file-system claim`);
    for (const d of c.volumeDevices ?? []) check(claims.get(d.name) === 'Block', `${tag}: ${c.name} attaches ${d.name}, a block claim`);
    const sc = c.securityContext ?? {};
    check(sc.privileged === false && sc.allowPrivilegeEscalation === false && sc.readOnlyRootFilesystem === true, `${tag}: ${c.name} is unprivileged with a read-only root`);
    check(JSON.stringify(sc.capabilities?.drop) === '["ALL"]', `${tag}: ${c.name} drops every capability`);
    const added = sc.capabilities?.add ?? [];
    check(added.every((a) => a === 'IPC_LOCK'), `${tag}: ${c.name} adds no capability but IPC_LOCK`, added.join(','));
  }
  check(!(pod.spec.volumes ?? []).some((v) => v.hostPath), `${tag}: no host path is mounted`);
  const cmVolume = pod.spec.volumes.find((v) => v.configMap);
  check(cmVolume?.configMap.name === cm.metadata.name, `${tag}: the config volume is the rendered ConfigMap`);

  // Keys: from the Secret only, never in the ConfigMap.
  const config = cm.data['config.yaml'];
  check(!/auth_key|master_key|[0-9a-fA-F]{64}/.test(JSON.stringify(cm.data)), `${tag}: no key in the ConfigMap`);
  const [secret] = of('Secret');
  const keys = {};
  for (const c of containers) {
    for (const e of c.env ?? []) {
      if (e.value !== undefined) check(!/KEY/.test(e.name), `${tag}: ${c.name} gets ${e.name} as a literal value`);
      const ref = e.valueFrom?.secretKeyRef;
      if (!ref) continue;
      check(ref.name === secretName, `${tag}: ${c.name} reads ${e.name} from the keys Secret`, ref.name);
      if (secret) {
        const v = b64(secret.data?.[ref.key]);
        check(/^[0-9a-f]{64}$/.test(v), `${tag}: the Secret's ${ref.key} is 64 hexadecimal characters`);
        keys[e.name] = v;
      }
    }
  }
  return { sts, server, config, keys, secret };
}

// The server configuration through the server's own checks; the configuration as the server
// holds it.
function serverConfig(config, env, tag) {
  const file = path.join(work, `${tag}.config.yaml`);
  fs.writeFileSync(file, config);
  const r = spawnSync(checker, [file], { encoding: 'utf8', env: { PATH: process.env.PATH, ...env } });
  if (!check(r.status === 0, `${tag}: the server accepts the rendered configuration`, (r.stderr || r.error?.message || '').trim())) return null;
  return YAML.parse(r.stdout);
}

const MiB = 1024 * 1024;
const GiB = 1024 * MiB;
const testKey = 'ab'.repeat(32);

const cases = [
  {
    tag: 'defaults',
    values: [],
    expect(r, cfg) {
      check(cfg.storage.mode === 'memory' && cfg.storage.max_size === GiB, 'defaults: a 1 GiB memory store', JSON.stringify(cfg.storage));
      check(cfg.memory.max_size === GiB && cfg.memory.block_size === 2 * MiB, 'defaults: a 1 GiB pool of 2 MiB slabs');
      check(cfg.network.address === '0.0.0.0:9900', 'defaults: data port 9900 on every address', cfg.network.address);
      check(!r.sts.spec.template.spec.initContainers, 'defaults: no setup step without drives');
      check(r.sts.spec.template.spec.securityContext.runAsNonRoot === true, 'defaults: runs as a non-root user');
      check(r.sts.spec.template.metadata.annotations['prometheus.io/port'] === '9901', 'defaults: scrape annotations name the admin port');
      check(r.secret && Object.keys(r.keys).join() === 'VANTU_AUTH_KEY', 'defaults: a generated auth key, no master key without encryption');
    },
  },
  {
    tag: 'direct',
    values: ['values-direct.yaml'],
    expect(r, cfg) {
      const spec = r.sts.spec.template.spec;
      check(cfg.storage.mode === 'direct' && cfg.storage.block_size === 2 * MiB, 'direct: 2 MiB slots on drives');
      check(JSON.stringify(cfg.storage.drives.map((d) => d.media)) === '["/dev/vantu/nvme0","/dev/vantu/nvme1"]', 'direct: drives by path in set order');
      check(cfg.crypto.enabled === true && cfg.crypto.master_key_hex === '<set>', 'direct: encrypted under the Secret\'s master key');
      check(cfg.storage.sync_journal === true && cfg.memory.max_size === 64 * GiB, 'direct: sync journal and a 64 GiB pool');
      check(JSON.stringify(cfg.rdma.devices) === '["mlx5_0","mlx5_1"]', 'direct: RDMA devices');
      const setup = spec.initContainers?.find((c) => c.name === 'setup');
      const cmd = setup?.command ?? [];
      check(setup && cmd.includes('setup') && cmd.includes('--idempotent') && cmd.includes('--encrypt'), 'direct: the init step runs vantu setup --idempotent --encrypt', cmd.join(' '));
      check(cmd[cmd.indexOf('--shard-size') + 1] === '2048', 'direct: setup formats 2 MiB blocks (--shard-size 2048 KiB)');
      check(JSON.stringify(cmd.slice(cmd.indexOf('--drives') + 1)) === '["/dev/vantu/nvme0","/dev/vantu/nvme1"]', 'direct: setup gets the drives in set order');
      check(/> \/dev\/null/.test(cmd[2] ?? ''), 'direct: what setup prints (keys included) is not logged');
      check(setup?.env?.some((e) => e.name === 'VANTU_MASTER_KEY'), 'direct: setup encrypts under the Secret\'s master key');
      const claims = r.sts.spec.volumeClaimTemplates ?? [];
      check(claims.length === 2 && claims.every((c) => c.spec.volumeMode === 'Block' && c.spec.resources.requests.storage === '3576Gi'), 'direct: one block claim per drive');
      const res = r.server.resources;
      check(res.limits['hugepages-2Mi'] === '64Gi' && res.requests['hugepages-2Mi'] === '64Gi', 'direct: the pool as huge pages', JSON.stringify(res));
      check(res.limits['rdma/hca_shared_devices_a'] === 1 && res.limits.memory === '16Gi' && res.requests.cpu === '8', 'direct: the RDMA device and the given resources', JSON.stringify(res));
      check(spec.securityContext.runAsUser === 0, 'direct: root for the raw drives');
      check(r.server.securityContext.capabilities.add?.[0] === 'IPC_LOCK', 'direct: IPC_LOCK to register the pool for RDMA');
      check(!('prometheus.io/scrape' in (r.sts.spec.template.metadata.annotations ?? {})), 'direct: no scrape annotations with a ServiceMonitor');
      check(r.objects.some((o) => o.kind === 'ServiceMonitor' && o.metadata.labels.release === 'prometheus'), 'direct: a ServiceMonitor with its labels');
      check(r.sts.spec.replicas === 3 && r.notes.includes('VANTU_SERVERS=vantu-0.vantu.kv.svc:9900,vantu-1.vantu.kv.svc:9900,vantu-2.vantu.kv.svc:9900'), 'direct: NOTES list the three servers', r.notes);
    },
  },
  {
    tag: 'file',
    values: ['values-file.yaml'],
    env: { VANTU_AUTH_KEY: testKey },
    secretName: 'vantu-operator-keys',
    expect(r, cfg) {
      check(!r.secret, 'file: no Secret rendered when an existing one is named');
      check(JSON.stringify(cfg.storage.drives) === JSON.stringify([
        { media: '/var/lib/vantu/store/shard0.dat', max_size: 2 * GiB },
        { media: '/var/lib/vantu/store/shard1.dat', max_size: 2 * GiB },
      ]), 'file: the files on the claimed volume', JSON.stringify(cfg.storage.drives));
      check(cfg.network.address === '[::]:7000' && cfg.logging.format === 'text', 'file: an IPv6 bind address, the port and the log format', cfg.network.address);
      const claims = r.sts.spec.volumeClaimTemplates ?? [];
      check(claims.length === 1 && claims[0].spec.storageClassName === 'vantu-local' && claims[0].spec.volumeMode === 'Filesystem', 'file: a claim of the local-pv-example class');
      check(r.server.volumeMounts.some((m) => m.name === 'store' && m.mountPath === '/var/lib/vantu/store'), 'file: the store volume mounted where the files are');
      check(r.sts.spec.template.spec.securityContext.fsGroup === 65532 && r.sts.spec.template.spec.securityContext.runAsNonRoot, 'file: non-root, owning its volume');
      check(r.server.ports.find((p) => p.name === 'admin').hostPort === 7001, 'file: admin port follows the data port');
    },
  },
];

// Values that must not render, with the message the operator gets.
const refused = [
  ['mode raid', 'storage:\n  mode: raid\n', 'storage.mode must be memory, file or direct, not "raid"'],
  ['direct without drives', 'storage:\n  mode: direct\n', 'storage.mode direct needs at least one entry in storage.drives'],
  ['drive without size', 'storage:\n  mode: direct\n  drives:\n    - path: /dev/nvme0n1\n', 'storage.drives: /dev/nvme0n1 needs a size'],
  ['drive outside /dev', 'storage:\n  mode: direct\n  drives:\n    - path: nvme0n1\n      size: 1Ti\n', 'is not a device path under /dev/'],
  ['file without files', 'storage:\n  mode: file\n  files: []\n', 'storage.mode file needs at least one entry in storage.files'],
  ['file name with a slash', 'storage:\n  mode: file\n  files:\n    - name: ../etc/x\n', 'is not a plain file name'],
  ['pool below 1 GiB', 'memory:\n  poolGiB: 0\n', 'memory.poolGiB must be at least 1'],
  ['port 65535', 'server:\n  port: 65535\n', 'server.port must be between 1 and 65534'],
  ['huge pages without a request', 'memory:\n  hugePages: true\n', 'memory.hugePages needs resources.requests.memory or resources.requests.cpu'],
];

fs.mkdirSync(work, { recursive: true });

// 1. What the site ships.
let chart = path.join(chartsDir, 'vantu');
if (site) {
  const shipped = path.join(site, 'charts/vantu.tgz');
  if (check(fs.existsSync(shipped), 'the docs site ships charts/vantu.tgz')) {
    check(Buffer.compare(fs.readFileSync(shipped), packChart(chart)) === 0, 'charts/vantu.tgz is charts/vantu, packed reproducibly (rebuild the docs site after a chart change)');
    const listing = execFileSync('tar', ['-tzf', shipped], { encoding: 'utf8' }).trim().split('\n');
    check(listing.includes('vantu/Chart.yaml') && listing.includes('vantu/values.yaml') && listing.every((p) => p.startsWith('vantu/')),
      'charts/vantu.tgz holds the chart under vantu/', listing.join(' '));
    chart = shipped;
  }
  const pv = path.join(site, 'charts/local-pv-example.yaml');
  check(fs.existsSync(pv) && fs.readFileSync(pv, 'utf8') === fs.readFileSync(path.join(chartsDir, 'local-pv-example.yaml'), 'utf8'),
    'the docs site ships charts/local-pv-example.yaml as it stands');
}
console.log(`rendering ${path.relative(process.cwd(), chart) || chart}`);

// 2-5. The cases.
for (const c of cases) {
  const r = render(chart, c.values, c.tag);
  if (!check(!r.error, `${c.tag}: renders`, r.error)) continue;
  for (const o of r.objects) await validate(o, c.tag);
  const secretName = c.secretName ?? 'vantu-keys';
  const got = consistent(r.objects, c.tag, secretName);
  if (!got.config) continue;
  const cfg = serverConfig(got.config, { ...got.keys, ...c.env }, c.tag);
  if (cfg) c.expect({ ...got, objects: r.objects, notes: r.notes }, cfg);
  console.log(`${c.tag}: ${r.objects.map((o) => o.kind).join(', ')}`);
}
for (const [what, values, message] of refused) {
  const file = path.join(work, `refused-${what.replace(/\W+/g, '-')}.yaml`);
  fs.writeFileSync(file, values);
  const r = render(chart, [path.relative(here, file)], 'refused');
  check(r.error && r.error.includes(message), `refused: ${what}`, r.error ?? 'rendered');
}
for (const doc of YAML.parseAllDocuments(fs.readFileSync(path.join(chartsDir, 'local-pv-example.yaml'), 'utf8'))) {
  await validate(doc.toJS(), 'local-pv-example.yaml');
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
