// The site map: the four sections and their topics in reading order. The sidebar, the
// previous/next links, the sitemap and each page's index.txt are made from this one list, and the
// build fails when a page under src/ is missing from it or it names a page that does not exist.
export const sections = [
  {
    dir: 'get-started',
    text: 'Get started',
    topics: [['quickstart', 'Quick start']],
  },
  {
    dir: 'integrate',
    text: 'Integrate',
    topics: [
      ['clients', 'Client settings'],
      ['router', 'Router'],
      ['vllm', 'vLLM'],
      ['nixl', 'NIXL plugin'],
      ['preload', 'Preload library'],
      ['kubernetes', 'Kubernetes'],
      ['bench', 'Benchmarks'],
    ],
  },
  {
    dir: 'operate',
    text: 'Operate',
    topics: [
      ['server', 'Running a server'],
      ['config', 'Configuration'],
      ['cli', 'Command line'],
      ['metrics', 'Metrics'],
      ['admin', 'Admin API and console'],
      ['troubleshooting', 'Troubleshooting'],
    ],
  },
  {
    dir: 'internals',
    text: 'Internals',
    topics: [
      ['protocol', 'Wire protocol'],
      ['blocks', 'Block life cycle'],
      ['drives', 'Drive format'],
      ['rdma', 'RDMA paths'],
      ['encryption', 'Encryption at rest'],
    ],
  },
];

// Every topic page as { url, section, text }, in reading order.
export const topics = sections.flatMap((s) =>
  s.topics.map(([slug, text]) => ({ url: `/${s.dir}/${slug}/`, section: s.text, text })),
);
