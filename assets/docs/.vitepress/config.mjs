// VitePress configuration of the documentation site. The site is built offline and served by
// `vantu doc` from the program: nothing on a page may load from outside the site.
import { sections } from './sections.mjs';

export default {
  lang: 'en',
  title: 'vantu',
  titleTemplate: ':title — vantu documentation',
  description: 'Documentation of the vantu KV-cache store: running servers, configuration, clients, the router and internals',
  srcDir: 'src',
  cleanUrls: true,
  // Pages link to each other by absolute path; a link to a page that does not exist fails the
  // build. The chart files are added to the site after VitePress has built it.
  ignoreDeadLinks: [/^\/charts\/(vantu\.tgz|local-pv-example\.yaml)$/],
  lastUpdated: false,
  head: [
    ['link', { rel: 'icon', type: 'image/svg+xml', href: '/favicon.svg' }],
    ['link', { rel: 'apple-touch-icon', href: '/images/logo-180.png' }],
  ],
  markdown: {
    // Headings get ids that the site's own links use; level 1 to 4 as in the page outlines.
    anchor: { level: [1, 2, 3, 4] },
    // Bare URLs stay text: the examples name hosts that are not part of the site.
    config(md) {
      md.set({ linkify: false });
    },
  },
  themeConfig: {
    logo: { src: '/images/logo.svg', alt: '' },
    siteTitle: 'vantu',
    nav: sections.map((s) => ({ text: s.text, link: `/${s.dir}/${s.topics[0][0]}/`, activeMatch: `^/${s.dir}/` })),
    sidebar: sections.map((s) => ({
      text: s.text,
      items: s.topics.map(([slug, text]) => ({ text, link: `/${s.dir}/${slug}/` })),
    })),
    outline: { level: [2, 3], label: 'On this page' },
    search: { provider: 'local' },
    docFooter: { prev: 'Previous', next: 'Next' },
    footer: { message: 'Served by <code>vantu doc</code> from the program itself; nothing is loaded from outside this site.' },
    notFound: {
      title: 'Page not found',
      quote: 'There is no page at this address in the documentation of this version.',
      linkText: 'Home page',
    },
  },
  vite: {
    // The site is embedded whole; the search index chunk is large by nature.
    build: { chunkSizeWarningLimit: 2000 },
    logLevel: 'warn',
  },
};
