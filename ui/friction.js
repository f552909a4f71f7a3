// Small helps around the library's everyday actions: a search text that is an
// address, a feed that is gone, what a refresh or an OPML import left undone,
// and word when a download the user asked for has finished.
'use strict';

const Friction = (() => {
  // ---- an address typed without its scheme -------------------------------------

  // "example.com/feed.xml" or "ciência.pt" (no blanks, a host of dotted labels
  // ending in letters) gives the https address to try; anything else gives ''.
  const LABEL = /^[\p{L}\p{N}](?:[\p{L}\p{N}-]*[\p{L}\p{N}])?$/u;
  function bareAddress(text) {
    const q = String(text || '').trim();
    if (!q || /\s/u.test(q) || q.includes('://')) return '';
    const cut = q.search(/[/?#]/);
    let host = cut < 0 ? q : q.slice(0, cut);
    const port = /:(\d{1,5})$/.exec(host);
    if (port) host = host.slice(0, port.index);
    const labels = host.split('.');
    if (labels.length < 2 || !labels.every((l) => LABEL.test(l))) return '';
    if (!/^\p{L}{2,}$/u.test(labels[labels.length - 1])) return '';
    return safeURL('https://' + q);
  }

  // ---- feeds that are gone -----------------------------------------------------

  // The server's own words for a podcast server that answered that the address
  // is not there (or not for us); timeouts and server errors may pass.
  function deadFeed(message) {
    const m = /respondeu HTTP (\d{3})\b/.exec(String(message || ''));
    return !!m && /^4\d\d$/.test(m[1]) && m[1] !== '408' && m[1] !== '429';
  }

  async function removeSubscription(podcast) {
    if (!isSub(podcast)) return;
    const ok = await confirmAction(tr('Remover a subscrição deste podcast? Os episódios já guardados ficam na biblioteca.'),
      podcast.title || tr('Remover subscrição'), tr('Remover subscrição'));
    if (!ok || !isSub(podcast)) return;
    if (report) report.failed = (report.failed || []).filter((f) => f.podcast.feed !== podcast.feed);
    await toggleSub(podcast);
  }

  // The offer shown beside a dead feed's message, only while it is subscribed.
  function removeOffer(podcast, message) {
    if (!deadFeed(message) || !isSub(podcast)) return null;
    return button(tr('Remover subscrição'), 'outline danger', handle(() => removeSubscription(podcast)));
  }

  // ---- busy buttons ------------------------------------------------------------

  function busy(node, on) {
    if (!node) return node;
    node.disabled = !!on;
    if (on) {
      node.setAttribute('aria-busy', 'true');
      node.classList.add('busy');
    } else {
      node.removeAttribute('aria-busy');
      node.classList.remove('busy');
    }
    return node;
  }

  // The subscriptions' refresh button follows any refresh, quiet ones too, since
  // a press during one would do nothing.
  function refreshButton() {
    const b = button(tr('Atualizar'), 'soft', handle(() => refreshSubscriptions(false)), { 'data-refresh': 'subs' });
    return busy(b, refreshing);
  }

  function markRefreshing() {
    busy(document.querySelector('[data-refresh="subs"]'), refreshing);
  }

  // ---- what the last refresh or import left out --------------------------------

  // Shown on the subscriptions view until closed or replaced: { failed: [{podcast,
  // error}] } after a refresh, or { opml: counts } after an import.
  let report = null;

  async function pool(items, limit, work) {
    let next = 0;
    const worker = async () => {
      while (next < items.length) {
        const i = next++;
        await work(items[i]);
      }
    };
    await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
  }

  // The refresh reply only counts; the ones that failed are found by asking for
  // the feeds again, the same way the refresh read them. A podcast whose record
  // or newest date the refresh changed was read, and once as many failures as
  // the reply counts are found the rest is not asked.
  async function failedFeeds(before, missing) {
    const read = (p) => (before.seen || {})[p.feed] !== (state.seen || {})[p.feed]
      || JSON.stringify(p) !== JSON.stringify((state.subscriptions || {})[p.feed]);
    const unsure = Object.values(before.subscriptions || {}).filter((p) => isSub(p) && !read(p));
    const failed = [];
    await pool(unsure, 4, async (podcast) => {
      if (failed.length >= missing) return;
      try {
        await api('feed?url=' + encodeURIComponent(podcast.feed));
      } catch (err) {
        failed.push({ podcast, error: (err && err.message) || tr('Ocorreu um erro') });
      }
    });
    // In the order of the subscriptions view.
    const collator = new Intl.Collator('pt-PT');
    return failed.sort((a, b) => collator.compare(String(a.podcast.title || ''), String(b.podcast.title || '')));
  }

  // Run after a refresh the user asked for, given the state from before it; gives
  // the words to add to its message.
  async function refreshEnded(reply, before) {
    if (!reply || !(reply.updated < reply.total)) {
      if (report && report.failed) {
        report = null;
        if (view === 'subs') render();
      }
      return '';
    }
    const failed = await failedFeeds(before, reply.total - reply.updated);
    report = failed.length ? { failed } : null;
    if (view === 'subs') render();
    if (!failed.length) return '';
    const named = failed.slice(0, 3).map((f) => `${f.podcast.title || f.podcast.feed} (${f.error})`).join('; ');
    return tr(' · ') + tr('Por atualizar: ') + named + (failed.length > 3 ? ` (+${failed.length - 3})` : '');
  }

  // ---- OPML import -------------------------------------------------------------

  const OUTLINE_LEVELS = 24;
  const COLLECTED = 5000;

  // Sorts the file's outlines the way the import reads them: depth first, each
  // before its children, up to the same depth.
  function opmlCounts(xml, subscriptions) {
    const counts = { offered: 0, subscribed: 0, http: 0, notFeed: 0, repeated: 0 };
    let doc;
    try {
      doc = new DOMParser().parseFromString(String(xml), 'text/xml');
    } catch {
      return null;
    }
    const root = doc.documentElement;
    if (!root || root.localName !== 'opml' || doc.getElementsByTagName('parsererror').length) return null;
    const body = Array.from(root.children).find((n) => n.localName === 'body');
    if (!body) return counts;
    const taken = new Set();
    let found = 0;
    const walk = (node, level) => {
      for (const outline of node.children) {
        if (outline.localName !== 'outline') continue;
        const nested = Array.from(outline.children).some((n) => n.localName === 'outline');
        const address = outline.getAttribute('xmlUrl') || '';
        const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(address);
        if (!address) {
          if (!nested) counts.notFeed++;
        } else if (scheme && scheme[1].toLowerCase() !== 'https') counts.http++;
        else if (!safeURL(address) || !/^https:\/\/[^/?#]/i.test(address)) counts.notFeed++;
        else if (taken.has(address)) counts.repeated++;
        else {
          taken.add(address);
          found++;
          if (Object.prototype.hasOwnProperty.call(subscriptions || {}, address)) counts.subscribed++;
          else counts.offered++;
        }
        if (level < OUTLINE_LEVELS && found <= COLLECTED) walk(outline, level + 1);
      }
    };
    walk(body, 0);
    return counts;
  }

  const SKIPPED = [
    ['subscribed', 'já subscritas: '],
    ['http', 'sem HTTPS: '],
    ['notFeed', 'sem endereço de feed: '],
    ['repeated', 'repetidas no ficheiro: '],
    ['refused', 'inválidas: '],
  ];

  // counts from opmlCounts (null when the file could not be read here); added
  // from the server, which has the last word on what it took.
  function importEnded(added, counts) {
    let text = added + tr(' subscrições importadas.');
    if (!counts) return text;
    const skipped = { ...counts, refused: Math.max(0, counts.offered - added) };
    const parts = SKIPPED.filter(([k]) => skipped[k] > 0).map(([k, label]) => tr(label) + skipped[k]);
    const total = SKIPPED.reduce((n, [k]) => n + skipped[k], 0);
    report = total ? { opml: { added, parts, total } } : null;
    if (!total) return text;
    text += tr(' · ') + (total === 1 ? tr('1 entrada ignorada') : total + tr(' entradas ignoradas')) + ' (' + parts.join(', ') + ').';
    return text;
  }

  function reportBlock() {
    if (!report || (report.failed && !report.failed.length)) return null;
    const box = el('section', 'friction-report notice');
    box.setAttribute('aria-labelledby', 'friction-report-title');
    const head = el('div', 'friction-report-head');
    const title = el('h2', 'friction-report-title');
    title.id = 'friction-report-title';
    head.append(icon('alert'), title, button(tr('Fechar'), 'link', () => { report = null; render(); }));
    box.append(head);
    const list = el('ul', 'friction-report-list');
    if (report.failed) {
      title.textContent = tr('Podcasts por atualizar');
      for (const f of report.failed) {
        const item = el('li', 'friction-report-item');
        const text = el('div', 'friction-report-text');
        text.append(el('strong', '', f.podcast.title || f.podcast.feed), el('span', 'friction-report-why', f.error));
        const acts = el('div', 'friction-report-actions');
        acts.append(button(tr('Abrir'), 'outline small', () => openFeed(f.podcast)));
        const offer = removeOffer(f.podcast, f.error);
        if (offer) {
          offer.classList.add('small');
          acts.append(offer);
        }
        item.append(text, acts);
        list.append(item);
      }
    } else if (report.opml) {
      title.textContent = tr('Importação de OPML');
      list.append(el('li', 'friction-report-item', report.opml.added + tr(' subscrições importadas.')));
      for (const part of report.opml.parts) list.append(el('li', 'friction-report-item friction-report-count', part));
    }
    box.append(list);
    return box;
  }

  // ---- downloads the user asked for -------------------------------------------

  // entry key → { title, armed }. The state load that follows the request only
  // arms the watch, so the word that the download was queued stays a moment.
  const watched = new Map();

  function downloadAsked(body, reply) {
    if (!body || body.op !== 'download' || !reply || typeof reply.key !== 'string') return;
    watched.set(reply.key, { title: (body.episode && body.episode.title) || '', armed: false });
  }

  function jobsChanged(all) {
    for (const [key, watch] of watched) {
      const job = all && all[key];
      if (!job) continue;
      if (!watch.armed) {
        watch.armed = true;
        // Already over: an unchanged state brings no further load to say so.
        if (job.status === 'done' || job.status === 'error') setTimeout(() => jobsChanged(jobs), 2000);
        continue;
      }
      const title = watch.title;
      if (job.status === 'done') toast(tr('Download concluído: ') + title);
      else if (job.status === 'error') toast(tr('Download falhou: ') + title + (job.error ? ' — ' + job.error : ''));
      else if (job.status !== 'cancelled') continue;
      watched.delete(key);
    }
  }

  return {
    bareAddress, deadFeed, removeOffer, busy, refreshButton, markRefreshing,
    refreshEnded, opmlCounts, importEnded, reportBlock, downloadAsked, jobsChanged,
  };
})();
