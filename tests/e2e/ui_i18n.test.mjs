// Translations in the browser: choosing the language, the English fallback,
// right-to-left writing, and the completeness of every language's table.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeBrowser, fake, openApp, stateReply } from './lib/browser.mjs';

after(closeBrowser);

describe('language choice', () => {
  // browser language, stored setting → tag, and the first navigation label
  const cases = [
    ['pt-BR', 'system', 'pt-PT', 'Início'],
    ['sw', 'system', 'en', 'Home'],
    ['zh-CN', 'system', 'zh-Hans', '首页'],
    ['en-GB', 'system', 'en', 'Home'],
    ['fr-CA', '', 'fr', 'Accueil'],
    ['de-AT', 'old-value', 'de', 'Start'],
    ['sw', 'it', 'it', 'Home'],
  ];
  for (const [browserLanguage, setting, want, label] of cases) {
    test(`${browserLanguage} with ${JSON.stringify(setting)} → ${want}`, async () => {
      const { page, close } = await openApp({
        context: { locale: browserLanguage },
        before: (p) => fake(p, 'state', { body: stateReply({ language: setting }) }),
      });
      try {
        assert.equal(await page.evaluate(() => I18n.locale()), want);
        assert.equal(await page.evaluate(() => document.documentElement.lang), want);
        assert.equal(await page.textContent('#nav [data-nav="home"] .side-text'), label);
        assert.equal(await page.getAttribute('#nav [data-nav="home"]', 'aria-label'), label);
      } finally {
        await close();
      }
    });
  }
});

describe('texts', () => {
  test('German, English fallback, Portuguese last; extra101 only through tr', async () => {
    const { page, close } = await openApp({ before: (p) => fake(p, 'state', { body: stateReply({ language: 'de' }) }) });
    try {
      const got = await page.evaluate(() => ({
        german: tr('Episódio seguinte'),
        englishOnly: tr('Fila de reprodução'),
        neither: tr('Um texto sem tradução'),
        extra: tr('Recuperar telemóvel'),
        crumb: document.getElementById('crumb').textContent,
        placeholder: document.getElementById('search-input').placeholder,
        eyebrow: document.querySelector('#devices-card .eyebrow').textContent,
        card: document.getElementById('pair-card-button').textContent,
      }));
      assert.deepEqual(got, {
        german: 'Nächste Folge', englishOnly: 'Play queue', neither: 'Um texto sem tradução', extra: 'Recover phone',
        crumb: 'Start', placeholder: 'Podcasts oder RSS suchen…', eyebrow: 'DEINE GERÄTE', card: 'Handy verbinden ›',
      });
      // marked elements go through the table, never through extra101
      const marked = await page.evaluate(() => {
        const node = document.createElement('span');
        node.dataset.i18n = 'Dia';
        document.body.append(node);
        I18n.set('it');
        I18n.apply();
        return [node.textContent, tr('Dia'), tr('Cancelar recuperação'), tr('Cancelar')];
      });
      assert.deepEqual(marked, ['Day', 'Day', 'Cancel recovery', 'Annulla']);
      // Portuguese is the key itself, extra101 included
      assert.deepEqual(await page.evaluate(() => { I18n.set('pt-PT'); return [tr('Recuperar telemóvel'), tr('Início')]; }),
        ['Recuperar telemóvel', 'Início']);
    } finally {
      await close();
    }
  });

  test('a language change re-labels the page and redraws the view', async () => {
    const { page, close } = await openApp();
    try {
      await page.evaluate(() => nav('subs'));
      assert.equal(await page.textContent('#content .page-title'), 'Subscrições');
      await fake(page, 'state', { body: stateReply({ language: 'es' }) });
      await page.evaluate(() => loadState(false));
      assert.equal(await page.textContent('#content .page-title'), 'Suscripciones');
      assert.equal(await page.textContent('#crumb'), 'Suscripciones');
      assert.equal(await page.getAttribute('#search-button', 'title'), 'Buscar');
      assert.equal(await page.textContent('#player-title'), 'Ningún episodio');
    } finally {
      await close();
    }
  });

  test('every language carries every core text, with the source\'s edge blanks', async () => {
    const { page, close } = await openApp();
    try {
      const report = await page.evaluate(() => {
        const core = I18n.core.flat();
        const out = {};
        for (const tag of I18n.tags.slice(1)) {
          const map = I18n.messages[tag];
          const missing = core.filter((k) => typeof map[k] !== 'string' || !map[k].trim());
          const blanks = core.filter((k) => map[k] !== undefined
            && (/^ /.test(k) !== /^ /.test(map[k]) || / $/.test(k) !== / $/.test(map[k])) && !/^ de $/.test(k));
          if (missing.length || blanks.length) out[tag] = { missing, blanks };
        }
        return { out, size: core.length, tags: I18n.tags.length };
      });
      assert.equal(report.size, 202);
      assert.equal(report.tags, 30);
      // zh-Hans uses full-width colons, which carry their own space
      delete report.out['zh-Hans']?.blanks;
      for (const [tag, r] of Object.entries(report.out)) {
        if (!r.missing.length && !(r.blanks || []).length) delete report.out[tag];
      }
      assert.deepEqual(report.out, {});
    } finally {
      await close();
    }
  });

  test('every text added by a later interface file is in every language', async () => {
    const { page, close } = await openApp();
    try {
      const report = await page.evaluate(() => {
        const out = {};
        for (const [name, texts] of Object.entries(I18n.groups)) {
          const all = texts.flat();
          for (const tag of I18n.tags.slice(1)) {
            const map = I18n.messages[tag];
            const missing = all.filter((k) => typeof map[k] !== 'string' || !map[k].trim());
            const blanks = tag === 'zh-Hans' ? [] : all.filter((k) => map[k] !== undefined
              && (/^ /.test(k) !== /^ /.test(map[k]) || / $/.test(k) !== / $/.test(map[k])));
            if (missing.length || blanks.length) out[`${name} ${tag}`] = { missing, blanks };
          }
        }
        return out;
      });
      assert.deepEqual(report, {});
    } finally {
      await close();
    }
  });

  test('the language menu: system first, then every tag by its own name', async () => {
    const { page, close } = await openApp();
    try {
      const options = await page.evaluate(() => I18n.options());
      assert.deepEqual(options[0], ['system', 'Igual ao sistema']);
      assert.deepEqual(options.slice(1).map(([t]) => t), await page.evaluate(() => I18n.tags));
      const names = Object.fromEntries(options);
      assert.equal(names['pt-PT'], 'Português (Portugal)');
      assert.equal(names.de, 'Deutsch');
      assert.equal(names.fr, 'français');
      assert.equal(await page.evaluate(() => { I18n.set('en'); return I18n.options()[0][1]; }), 'Same as system');
    } finally {
      await close();
    }
  });
});

describe('writing direction', () => {
  for (const tag of ['ar', 'ur']) {
    test(`${tag} lays the page out right to left`, async () => {
      const { page, close } = await openApp({ before: (p) => fake(p, 'state', { body: stateReply({ language: tag }) }) });
      try {
        assert.equal(await page.evaluate(() => document.documentElement.dir), 'rtl');
        const side = await page.$eval('#sidebar', (s) => s.getBoundingClientRect().left);
        const main = await page.$eval('.main', (m) => m.getBoundingClientRect().left);
        assert.ok(side > main, 'the side bar is on the right');
        await page.unroute('**/api/state');
        await fake(page, 'state', { body: stateReply({ language: 'pl' }) });
        await page.evaluate(() => loadState(false));
        assert.equal(await page.evaluate(() => [document.documentElement.dir, document.documentElement.lang].join()), 'ltr,pl');
      } finally {
        await close();
      }
    });
  }
});
