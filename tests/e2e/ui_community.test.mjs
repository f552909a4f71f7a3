// The community view in a real browser against the program, paired with the
// fake service, whose community holds a second person (rui, on his own phone)
// who posts, mentions, asks for contact and reports, so that two people are
// really talking. The notices, quiet hours and the record per account.
import { after, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { closeBrowser, openApp } from './lib/browser.mjs';
import { call, localExtras } from './lib/program.mjs';
import { worldEnv } from './lib/world.mjs';
import { startWorld } from '../fakes/world.mjs';
import { attachCommunity } from '../fakes/community.mjs';
import { feedRoute, rss } from '../fakes/podcasts.mjs';
import { wavRoute } from '../fakes/audio.mjs';

const world = await startWorld();
const community = attachCommunity(world.pairing);
const env = worldEnv(world);
const feedURL = 'https://feeds.fake.test/conversas.xml';
const routes = () => world.podcasts.setRoutes([
  feedRoute('feeds.fake.test', '/conversas.xml', rss({
    title: 'Conversas Lentas', author: 'Rita',
    items: [{ title: 'Baterias de estado sólido', guid: 'c1', pubDate: new Date(Date.UTC(2025, 0, 2)).toUTCString(), duration: '60',
      url: 'https://audio.fake.test/c1.wav', type: 'audio/wav' }],
  })),
  wavRoute('audio.fake.test', '/c1.wav', { seconds: 60 }),
]);
after(async () => {
  await closeBrowser();
  await world.close();
});
beforeEach(() => {
  world.reset();
  community.reset();
  routes();
});

const ROOM = 1; // "Tecnologia", a standard channel in Portuguese
const texts = {
  links: 'Não são permitidos links, endereços de email ou convites externos na comunidade.',
  rulesRefused: 'Regras não aceites.',
  update: 'Atualiza a aplicação e o servidor para a revisão de segurança 0.43.',
  hidden: 'Mensagem oculta pelas regras da comunidade.',
};

// The community actions that reached the service, oldest first.
const sent = (action) => world.pairing.requests({ op: 'desktop', action: 'community' })
  .filter((r) => !action || r.body?.data?.action === action).map((r) => r.body.data.data);

async function waitFor(check, what, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error('not reached: ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The program paired with marta's phone (for this run only), the page open on
// the given view, and rui, who has accepted the rules.
async function paired({ context = {}, before } = {}) {
  const opened = await openApp({ env, before, context: { permissions: ['notifications'], timezoneId: 'Europe/Lisbon', ...context } });
  const { app, page } = opened;
  const started = await call(app, 'POST', '/api/pair-start', { body: { temporary: true } });
  const approval = world.phone.approve({ fingerprint: started.json.fingerprint });
  community.person({ identity: approval.identity, username: approval.username });
  await page.evaluate(() => refreshPairing());
  const rui = community.person({ identity: 5190, username: 'rui' });
  rui.acceptRules();
  return { ...opened, rui, marta: approval };
}

// What a user types, in one step in the page: the view redraws at moments of
// its own, and a redraw between Playwright's focus and its keys types into nothing.
const typeInto = (page, selector, text) => page.evaluate(([selector, text]) => {
  const field = document.querySelector(selector);
  field.focus();
  field.value = text;
  field.dispatchEvent(new Event('input', { bubbles: true }));
}, [selector, text]);

async function enter(page) {
  await page.evaluate(() => nav('community'));
  await page.waitForSelector(`.channel[data-room="${ROOM}"]`);
}

async function openRoom(page, id = ROOM) {
  await page.click(`.channel[data-room="${id}"]`);
  await page.waitForSelector(`.channel-pane[data-room="${id}"] .chat-log:not(:has(.loading))`);
}

const messages = (page) => page.$$eval('.chat-log .chat-message', (rows) => rows.map((r) => ({
  id: r.dataset.message, body: r.querySelector('.message-body').textContent, reply: !!r.querySelector('.reply'),
})));

async function write(page, text) {
  await page.fill('.composer textarea', text);
  await page.click('.composer button[type="submit"]');
}

const toastText = (page) => page.textContent('#toast');
const confirm = (page) => page.click('dialog.confirm button.primary');

describe('publishing: the content check, then the rules', () => {
  test('the first message shows the rules; refusing sends nothing; a bare domain never leaves the page', async () => {
    const { page, close, errors } = await paired();
    try {
      await enter(page);
      await openRoom(page);
      await write(page, 'Olá a todos');
      await page.waitForSelector('dialog.rules-dialog');
      assert.equal(await page.locator('dialog.rules-dialog li').count(), 20);
      assert.equal(sent('rules_status').at(-1).version, 2);
      await page.click('dialog.rules-dialog button.outline');
      await waitFor(async () => (await toastText(page)) === texts.rulesRefused, 'the refusal toast');
      assert.equal(sent('send_room').length, 0);
      assert.equal(sent('rules_accept').length, 0);
      assert.equal(await page.inputValue('.composer textarea'), 'Olá a todos', 'the draft is kept');

      await page.click('.composer button[type="submit"]');
      await page.click('dialog.rules-dialog button.primary');
      await waitFor(async () => (await messages(page)).some((m) => m.body === 'Olá a todos'), 'the message in the channel');
      assert.deepEqual(sent('rules_accept').map(({ version, accepted }) => ({ version, accepted })), [{ version: 2, accepted: true }]);
      assert.deepEqual(sent('send_room').map(({ room, body, language }) => ({ room, body, language })), [{ room: ROOM, body: 'Olá a todos', language: 'pt-PT' }]);
      assert.equal(await page.inputValue('.composer textarea'), '');

      // Accepted now: the next message goes without asking.
      const before = world.pairing.requests({ op: 'desktop', action: 'community' }).length;
      await write(page, 'vê em exemplo.pt');
      await waitFor(async () => (await toastText(page)) === texts.links, 'the local refusal');
      const since = world.pairing.requests({ op: 'desktop', action: 'community' }).slice(before).map((r) => r.body.data.action);
      assert.deepEqual(since.filter((a) => a !== 'room' && a !== 'directory'), [], 'neither the rules nor the message were asked about');
      assert.equal(sent('send_room').length, 1);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('rules version 3 fails every guarded action; taking the profile down still works', async () => {
    const { page, close } = await paired();
    try {
      community.configure({ rulesVersion: 3 });
      await enter(page);
      await openRoom(page);
      await write(page, 'Bom dia');
      await waitFor(async () => (await toastText(page)) === texts.update, 'the update text');

      await page.fill('.create-form input >> nth=0', 'novo-canal');
      await page.click('.create-form button >> nth=0');
      await waitFor(async () => (await page.textContent('.create-form .form-error >> nth=0')) === texts.update, 'the form error');

      await page.click('.own-profile');
      await page.waitForSelector('.profile-form');
      await page.check('.profile-form input[type="checkbox"]');
      await page.fill('.profile-form input[type="text"]', 'Lisboa');
      await page.click('.profile-form button[type="submit"]');
      await waitFor(async () => (await page.textContent('.profile-form .form-error')) === texts.update, 'the profile error');
      await page.uncheck('.profile-form input[type="checkbox"]');
      await page.click('.profile-form button[type="submit"]');
      await page.waitForSelector('.profile-form', { state: 'detached' });

      assert.equal(sent('send_room').length, 0);
      assert.equal(sent('create_room').length, 0);
      assert.deepEqual(sent('profile_save').map(({ enabled, photo }) => ({ enabled, photo })), [{ enabled: false, photo: '' }]);
      assert.equal(sent('rules_accept').length, 0);
    } finally {
      await close();
    }
  });

  test('channels and clubs are named by the rules and open at once; the service refuses a repeat', async () => {
    const { page, close, rui } = await paired();
    try {
      await enter(page);
      const create = async (n, name) => {
        await page.fill(`.create-form >> nth=${n} >> input`, name);
        await page.click(`.create-form >> nth=${n} >> button`);
      };
      const problem = (n) => page.textContent(`.create-form >> nth=${n} >> .form-error`);
      await create(0, 'ab');
      assert.equal(await problem(0), 'Nome de canal inválido ou não permitido.');
      await create(1, 'leitura');
      assert.equal(await problem(1), 'Usa o prefixo clube- e um nome válido.');
      await create(1, 'clube-x');
      assert.equal(await problem(1), 'Usa o prefixo clube- e um nome válido.');
      assert.equal(sent('create_room').length, 0);

      await create(0, 'Podcasts_PT');
      await page.click('dialog.rules-dialog button.primary');
      await page.waitForSelector('.channel-pane .channel-title:text("podcasts_pt")');
      await page.waitForSelector('.channel-pane .chat-log:not(:has(.loading))');
      await create(1, ' Clube-Leitura ');
      await page.waitForSelector('.channel-pane .channel-title:text("clube-leitura")');
      await page.waitForSelector('.channel-pane .chat-log:not(:has(.loading))');
      assert.deepEqual(sent('create_room').map((d) => d.slug), ['podcasts_pt', 'clube-leitura']);
      assert.equal(await page.textContent('.channel-pane .eyebrow'), 'CANAL COMUNITÁRIO');
      assert.match(await page.textContent('.channel-pane .channel-line'), /^Dono · mensagens disponíveis durante 72 horas$/);
      assert.ok(await page.isVisible('.channel-group:has-text("Comunitários") .channel:text("clube-leitura")'));

      await create(0, 'podcasts_pt');
      await waitFor(async () => (await problem(0)) === 'Já existe um canal com este nome.', 'room_taken');

      rui.post(ROOM, 'Quem ouviu?');
      await openRoom(page);
      await write(page, 'Eu ouvi');
      await waitFor(async () => (await messages(page)).some((m) => m.body === 'Eu ouvi'), 'the first');
      await write(page, 'Eu ouvi');
      await waitFor(async () => (await toastText(page)) === 'Aguarda antes de repetir a mesma mensagem.', 'content_repeat');
    } finally {
      await close();
    }
  });

  test('in German the errors and the rules come translated', async () => {
    const { page, app, close } = await paired();
    try {
      // The channels are in Portuguese; the interface is in German.
      await call(app, 'POST', '/api/local-extras', { body: { key: 'community-language-primary', value: 'pt-PT' } });
      await call(app, 'POST', '/api/settings', { body: { language: 'de' } });
      await page.evaluate(async () => { await LocalExtras.init(); await loadState(true); });
      await enter(page);
      await openRoom(page);
      await write(page, 'vê exemplo.pt');
      await waitFor(async () => (await toastText(page)) !== '', 'a toast');
      assert.equal(await toastText(page), await page.evaluate((t) => tr(t), texts.links));
      assert.notEqual(await toastText(page), texts.links);
      await write(page, 'Hallo');
      await page.waitForSelector('dialog.rules-dialog');
      const first = await page.textContent('dialog.rules-dialog li');
      assert.notEqual(first, 'A comunidade é reservada a adultos (18+).');
      assert.match(first, /18/);
      await page.click('dialog.rules-dialog button.outline');
      await waitFor(async () => (await toastText(page)) === await page.evaluate(() => tr('Regras não aceites.')), 'refusal');
      assert.notEqual(await toastText(page), texts.rulesRefused);
    } finally {
      await close();
    }
  });
});

describe('two people in a channel', () => {
  test('the other account\'s message appears within one refresh; a hidden one cannot be quoted; replies quote', async () => {
    const { page, rui, close } = await paired();
    try {
      await enter(page);
      await openRoom(page);
      const epoch = await page.evaluate(() => renderEpoch);
      // Nothing new: the 7 s refresh asks again and leaves the screen alone.
      await waitFor(() => sent('room').length >= 2, 'a second room request', 12500);
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(await page.evaluate(() => renderEpoch), epoch);

      const long = 'Gostei   muito\n do episódio sobre baterias, ' + 'sobretudo a parte das patentes e do custo. '.repeat(6);
      rui.post(ROOM, long);
      rui.post(ROOM, 'escreve-me para exemplo [.] com');
      await waitFor(async () => (await messages(page)).length === 2, 'rui\'s messages within one refresh', 12500);
      const [visible, hidden] = await messages(page);
      assert.equal(visible.body, long);
      assert.ok(visible.reply);
      assert.equal(hidden.body, texts.hidden);
      assert.equal(hidden.reply, false, 'a hidden message offers no reply');
      assert.equal(await page.textContent('.chat-message >> nth=0 >> .author'), '@rui');
      assert.match(await page.textContent('.chat-message >> nth=0 >> time'), /^\d\d\/\d\d \d\d:\d\d$/);

      await page.fill('.composer textarea', 'o meu texto');
      await page.click('.chat-message >> nth=0 >> .reply');
      const said = Array.from(long.replace(/\s+/g, ' ').trim()).slice(0, 180).join('');
      assert.equal(await page.inputValue('.composer textarea'), `↪ @rui: ${said}\no meu texto`);
    } finally {
      await close();
    }
  });

  test('the scroll place and the cursor survive a redraw of the same channel; a new channel opens at its end', async () => {
    const { page, rui, close } = await paired();
    try {
      community.configure({ rateLimit: 1000 });
      for (let i = 1; i <= 40; i++) rui.post(ROOM, `mensagem número ${i} de quarenta`);
      await enter(page);
      await openRoom(page);
      const place = () => page.$eval('.chat-log', (log) => ({ top: log.scrollTop, end: log.scrollHeight - log.clientHeight }));
      const opened = await place();
      assert.ok(opened.end > 0 && opened.top === opened.end, 'opens at its end');
      await page.$eval('.chat-log', (log) => { log.scrollTop = 100; });
      await page.fill('.composer textarea', 'abcdef');
      await page.$eval('.composer textarea', (t) => { t.focus(); t.setSelectionRange(2, 4); });
      const epoch = await page.evaluate(() => renderEpoch);
      rui.post(ROOM, 'mais uma');
      await page.evaluate(() => Community.refresh(false));
      assert.ok(await page.evaluate(() => renderEpoch) > epoch, 'redrawn');
      assert.equal((await messages(page)).length, 41);
      assert.equal((await place()).top, 100);
      assert.deepEqual(await page.$eval('.composer textarea', (t) => [t.value, t.selectionStart, t.selectionEnd, document.activeElement === t]),
        ['abcdef', 2, 4, true]);
      // 1500 characters, whatever their UTF-16 length: one more is cut
      await page.fill('.composer textarea', '🎙'.repeat(1501));
      assert.equal(await page.$eval('.composer textarea', (t) => Array.from(t.value).length), 1500);
      await page.fill('.composer textarea', 'é'.repeat(1500));
      assert.equal(await page.$eval('.composer textarea', (t) => t.value.length), 1500);
    } finally {
      await close();
    }
  });

  test('switching channels leaves the first, and its late reply is not shown', async () => {
    let slow = false;
    let held = false;
    const { page, rui, close } = await paired({
      before: (p) => p.route('**/api/community', async (route) => {
        const body = JSON.parse(route.request().postData() || '{}');
        if (slow && body.action === 'room' && body.data.room === ROOM) {
          held = true;
          await new Promise((r) => setTimeout(r, 1500));
        }
        await route.continue();
      }),
    });
    try {
      rui.post(ROOM, 'só no primeiro canal');
      rui.post(2, 'no segundo');
      await enter(page);
      slow = true;
      await page.click(`.channel[data-room="${ROOM}"]`);
      await waitFor(() => held, 'the first room asked for');
      await page.click('.channel[data-room="2"]');
      await page.waitForSelector('.channel-pane[data-room="2"] .chat-message');
      await waitFor(() => sent('leave_room').some((d) => d.room === ROOM), 'leave_room for the first');
      await waitFor(() => sent('room').some((d) => d.room === ROOM), 'the late reply');
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(await page.getAttribute('.channel-pane', 'data-room'), '2');
      assert.deepEqual((await messages(page)).map((m) => m.body), ['no segundo']);
      assert.equal(await page.textContent('.channel-pane .channel-title'), 'Humor');
      await page.evaluate(() => nav('home'));
      await waitFor(() => sent('leave_room').some((d) => d.room === 2), 'leaving the view leaves the channel');
    } finally {
      await close();
    }
  });

  test('expelled from an open channel: the refresh closes it and says why', async () => {
    const { page, rui, close } = await paired();
    try {
      const club = rui.act('create_room', { slug: 'clube-rui', language: 'pt-PT' }).id;
      rui.post(club, 'bem-vindos');
      await enter(page);
      await openRoom(page, club);
      rui.act('room_ban', { room: club, username: 'marta' });
      await page.evaluate(() => Community.refresh(false));
      await page.waitForSelector('.channel-pane', { state: 'detached' });
      assert.equal(await page.textContent('.community-status'), 'Este canal não está disponível para a tua conta.');
      await page.evaluate(() => Community.refresh(true));
      assert.equal(await page.textContent(`.channel[data-room="${club}"]`), 'clube-rui · bloqueado');
      assert.equal(await page.isDisabled(`.channel[data-room="${club}"]`), true);
      assert.equal(await page.textContent('.community-status'), '● Comunidade');
    } finally {
      await close();
    }
  });

  test('a moderator deletes a message and expels a user from the channel', async () => {
    const { page, rui, close, marta } = await paired();
    try {
      community.setRole(marta.identity, 'moderator');
      const id = rui.post(ROOM, 'mensagem a apagar');
      rui.post(ROOM, 'outra');
      await enter(page);
      await openRoom(page);
      assert.match(await page.textContent('.channel-line'), /^Moderador/);
      await page.click(`.chat-message[data-message="${id}"] .message-menu summary`);
      await page.click(`.chat-message[data-message="${id}"] .menu-items button:text("Apagar mensagem")`);
      assert.equal(await page.textContent('dialog.confirm .dialog-text'), 'Apagar esta mensagem para todos?');
      await confirm(page);
      await waitFor(async () => (await messages(page)).length === 1, 'the message gone');
      assert.equal(community.messages(ROOM).find((m) => m.id === id).deleted, true);
      assert.deepEqual(sent('delete_message').map(({ room, message }) => ({ room, message })), [{ room: ROOM, message: id }]);

      await page.click('.moderation summary');
      await page.fill('.moderation input', '@rui');
      await page.click('.moderation button:text("Expulsar do canal")');
      assert.equal(await page.textContent('dialog.confirm .dialog-text'), 'Esta ação altera o acesso na comunidade. Confirma o utilizador.');
      await confirm(page);
      await waitFor(() => sent('room_ban').length === 1, 'room_ban');
      assert.deepEqual(sent('room_ban').map(({ room, username }) => ({ room, username })), [{ room: ROOM, username: 'rui' }]);
      assert.throws(() => rui.act('room', { room: ROOM }), { code: 'room_banned' });
      assert.equal(await page.locator('.moderation button:text("Nomear moderador")').count(), 0, 'no moderators in a standard channel');
    } finally {
      await close();
    }
  });

  test('a channel\'s owner names a moderator and removes them, in the members\' order', async () => {
    const { page, close, marta } = await paired();
    try {
      const owner = community.person({ identity: marta.identity, username: marta.username });
      owner.acceptRules();
      const club = owner.act('create_room', { slug: 'clube-marta', language: 'pt-PT' }).id;
      await enter(page);
      await openRoom(page, club);
      for (const [label, enabled] of [['Nomear moderador', true], ['Remover moderador', false]]) {
        if (enabled) {
          await page.click('.moderation summary');
          await page.fill('.moderation input', '@rui');
          // a redraw keeps the panel open, with what was typed and the focus
          assert.deepEqual(await page.evaluate(() => {
            render();
            const input = document.querySelector('.moderation input');
            return [document.querySelector('.moderation').open, input.value, document.activeElement === input];
          }), [true, '@rui', true]);
        } else {
          assert.equal(await page.$eval('.moderation', (d) => d.open), true, 'still open after the first action');
          assert.equal(await page.inputValue('.moderation input'), '', 'emptied after the first action');
          await page.fill('.moderation input', '@rui');
        }
        await page.click(`.moderation button:text("${label}")`);
        await confirm(page);
        await waitFor(() => sent('room_mod').length === (enabled ? 1 : 2), label);
        const data = sent('room_mod').at(-1);
        assert.deepEqual(Object.keys(data).slice(0, 3), ['room', 'enabled', 'username']);
        assert.deepEqual([data.room, data.enabled, data.username], [club, enabled, 'rui']);
        // the channel is drawn again with its moderators before the next step
        await page.waitForFunction((on) => (document.querySelector('.moderation')?.textContent.includes('Moderadores: @rui') ?? false) === on, enabled);
      }
    } finally {
      await close();
    }
  });

  test('a report reaches the administration queue and is resolved by removing the message', async () => {
    const { page, rui, close, marta } = await paired();
    try {
      const id = rui.post(ROOM, 'compra já, só hoje');
      await enter(page);
      await openRoom(page);
      await page.click(`.chat-message[data-message="${id}"] .message-menu summary`);
      await page.click(`.chat-message[data-message="${id}"] .menu-items button:text("Denunciar mensagem")`);
      await page.waitForSelector('dialog.report-dialog');
      assert.equal(await page.textContent('.report-note'), 'A mensagem selecionada pode ser conservada pela administração até 30 dias.');
      assert.deepEqual(await page.$$eval('dialog.report-dialog option', (o) => o.map((x) => x.textContent)),
        ['Spam / fraude', 'Assédio', 'Ódio / discriminação', 'Ameaças', 'Usurpação de identidade', 'Segurança de menores', 'Outro']);
      await page.selectOption('dialog.report-dialog select', 'spam');
      await page.click('dialog.report-dialog button.primary');
      await waitFor(async () => (await toastText(page)) === 'Denúncia recebida.', 'the receipt');
      assert.deepEqual(sent('report_message').map(({ room, message, reason }) => ({ room, message, reason })), [{ room: ROOM, message: id, reason: 'spam' }]);

      // The user report says what it does not send.
      await page.click(`.chat-message[data-message="${id}"] .author`);
      await page.click('dialog.profile-dialog button:text("Denunciar utilizador")');
      assert.equal(await page.textContent('dialog.report-dialog .report-note'), 'Não serão enviadas mensagens privadas.');
      await page.click('dialog.report-dialog button.outline');

      community.setRole(marta.identity, 'admin');
      await page.click('.community-tabs .refresh');
      await page.click('[data-tab="admin"]');
      const card = `.admin-card[data-report="1"]`;
      await page.waitForSelector(card);
      assert.equal(await page.textContent(`${card} .admin-card-head`), '#1 · @rui · Mensagem do canal · Spam / fraude');
      assert.equal(await page.textContent(`${card} .admin-evidence`), 'compra já, só hoje');
      await page.click(`${card} button:text("Remover mensagem")`);
      await confirm(page);
      await page.waitForSelector(card, { state: 'detached' });
      assert.deepEqual(sent('report_resolve').map(({ id: r, decision }) => ({ r, decision })), [{ r: 1, decision: 'remove' }]);
      assert.equal(community.messages(ROOM).find((m) => m.id === id).deleted, true);
      assert.equal(await page.textContent('.admin-section.reports .muted-note'), 'Sem denúncias por tratar.');
    } finally {
      await close();
    }
  });
});

describe('administration', () => {
  test('the account list comes in pages of 50, with more offered while a page is full', async () => {
    const { page, close, marta } = await paired();
    try {
      community.setRole(marta.identity, 'admin');
      for (let i = 1; i <= 118; i++) community.person({ identity: 6000 + i, username: `ouvinte${i}` });
      await enter(page);
      await page.click('[data-tab="admin"]');
      const cards = () => page.locator('.admin-section.accounts .user-card').count();
      await waitFor(async () => (await cards()) === 50, 'the first page');
      assert.deepEqual(sent('admin_users').map((d) => d.after), [0]);
      await page.click('[data-more="users"]');
      await waitFor(async () => (await cards()) === 100, 'the second page');
      await page.click('[data-more="users"]');
      await waitFor(async () => (await cards()) === 120, 'the last page');
      assert.equal(await page.locator('[data-more="users"]').count(), 0, 'a short page offers no more');
      const afters = sent('admin_users').map((d) => d.after);
      assert.deepEqual(afters, [0, 6048, 6098]);
      await typeInto(page, '.admin-section.accounts .community-search', 'ouvinte11');
      await waitFor(() => sent('admin_users').some((d) => d.search === 'ouvinte11'), 'the search sent');
      await waitFor(async () => (await cards()) === 10, 'ouvinte11 and 110 to 118');

      const card = '.admin-section.accounts .user-card[data-user="ouvinte110"]';
      await page.click(`${card} button:text("Expulsar da comunidade")`);
      assert.equal(await page.textContent('dialog.confirm .dialog-text'), 'Esta ação altera o acesso na comunidade. Confirma o utilizador.');
      await confirm(page);
      await page.waitForSelector(`${card} .user-presence:text("Utilizador · Expulso da comunidade")`);
      await page.click(`${card} button:text("Nomear moderador global")`);
      await confirm(page);
      await page.waitForSelector(`${card} button:text("Remover moderador global")`);
      assert.deepEqual(sent('global_ban').map((d) => d.username), ['ouvinte110']);
      assert.deepEqual(sent('global_mod').map(({ username, enabled }) => [username, enabled]), [['ouvinte110', true]]);
      assert.throws(() => community.person({ identity: 6110, username: 'ouvinte110' }).act('directory'), { code: 'community_banned' });
    } finally {
      await close();
    }
  });
});

describe('the view around the channels', () => {
  test('channels by kind in the active language, the language switch, banned and hidden names', async () => {
    const { page, app, rui, close } = await paired();
    try {
      await call(app, 'POST', '/api/local-extras', { body: { key: 'community-language-secondary', value: 'en' } });
      await page.evaluate(() => LocalExtras.init());
      const feed = crypto.createHash('sha256').update('https://feeds.fake.test/x.xml').digest('hex');
      community.configure({ refusals: false });
      const hiddenRoom = rui.act('podcast_room', { feed, title: 'vê exemplo [.] com', language: 'pt-PT' }).id;
      rui.act('create_room', { slug: 'bloqueados', language: 'pt-PT' });
      const banned = community.rooms().find((r) => r.slug === 'bloqueados').id;
      rui.act('room_ban', { room: banned, username: 'marta' });
      await enter(page);
      const groups = await page.$$eval('.channel-group', (gs) => gs.map((g) => [g.querySelector('h3').textContent, [...g.querySelectorAll('.channel')].map((c) => c.textContent)]));
      assert.deepEqual(groups, [
        ['Temáticos', ['Tecnologia', 'Humor', 'História', 'Música']],
        ['Comunitários', ['bloqueados · bloqueado']],
        ['Podcasts', ['Canal com nome oculto']],
      ]);
      assert.equal(await page.isDisabled(`.channel[data-room="${banned}"]`), true);
      assert.ok(await page.isVisible(`.channel[data-room="${hiddenRoom}"]`));

      await typeInto(page, '.community-search', 'HIST');
      await waitFor(async () => (await page.$$eval('.channel', (c) => c.map((x) => x.textContent))).join() === 'História', 'the filter');
      await waitFor(() => sent('directory').some((d) => d.search === 'HIST'), 'the search sent');
      // a redraw while the field is focused keeps what the user selected, so typing replaces all of it
      assert.deepEqual(await page.evaluate(() => {
        const field = document.querySelector('.community-search');
        field.focus();
        field.select();
        render();
        const now = document.querySelector('.community-search');
        return [now !== field, document.activeElement === now, now.selectionStart, now.selectionEnd];
      }), [true, true, 0, 4]);
      await typeInto(page, '.community-search', '');
      await waitFor(async () => (await page.$$eval('.channel', (c) => c.length)) > 1, 'the channels back after the search is cleared');

      await openRoom(page);
      assert.deepEqual(await page.$$eval('.language-switch button', (b) => b.map((x) => x.dataset.language)), ['pt-PT', 'en']);
      await page.click('.language-switch [data-language="en"]');
      await page.waitForSelector('.channel[data-room="5"]');
      assert.ok(sent('leave_room').some((d) => d.room === ROOM), 'switching left the channel');
      assert.equal(await page.locator('.channel-pane').count(), 0);
      assert.deepEqual(await page.$$eval('.channel', (c) => c.map((x) => x.dataset.room)), ['5']);
      await waitFor(() => sent('directory').at(-1).language === 'en', 'the directory in English');
    } finally {
      await close();
    }
  });

  test('the community languages panel stores its choices and the view follows', async () => {
    const { page, app, close } = await paired();
    try {
      const extras = () => localExtras(app);
      await page.evaluate(() => { settingsPanelOpen = 'languages'; nav('settings'); });
      const lists = page.locator('section.panel[data-panel="languages"] select');
      await lists.nth(0).selectOption('en');
      await waitFor(async () => (await extras())['community-language-primary'] === 'en', 'the main language');
      const offered = () => page.locator('section.panel[data-panel="languages"] select >> nth=1 >> option').evaluateAll((o) => o.map((x) => x.value));
      await waitFor(async () => !(await offered()).includes('en'), 'the second list leaves out the main one');
      assert.ok((await offered()).includes('pt-PT') && (await offered())[0] === '');
      await page.locator('section.panel[data-panel="languages"] select').nth(1).selectOption('es');
      await waitFor(async () => {
        const now = await extras();
        return now['community-language-secondary'] === 'es' && now['community-language-active'] === false;
      }, 'the second language, not yet in use');

      await page.evaluate(() => nav('community'));
      await page.waitForSelector('.channel[data-room="5"]');
      assert.deepEqual(await page.$$eval('.channel', (c) => c.map((x) => x.dataset.room)), ['5'], 'English channels only');
      await page.click('.language-switch [data-language="es"]');
      await page.waitForSelector('.channel[data-room="6"]');
      assert.equal((await extras())['community-language-active'], true);

      await page.evaluate(() => { settingsPanelOpen = 'languages'; nav('settings'); });
      await page.locator('section.panel[data-panel="languages"] select').nth(0).selectOption('es');
      await waitFor(async () => {
        const now = await extras();
        return now['community-language-primary'] === 'es' && now['community-language-secondary'] === '' && now['community-language-active'] === false;
      }, 'the second cleared when it became the main one, and the first language in use');
    } finally {
      await close();
    }
  });

  test('people, restrictions and contacts: block after a warning, accept a request, a conversation\'s frame', async () => {
    const { page, rui, close } = await paired();
    try {
      const ana = community.person({ identity: 5200, username: 'ana' });
      ana.acceptRules();
      rui.requestContact('marta');
      await enter(page);
      await page.click('[data-tab="people"]');
      await page.waitForSelector('.user-card[data-user="rui"]');
      assert.equal(await page.textContent('.user-card[data-user="rui"] .user-presence'), '● Online');
      await page.click('.user-card[data-user="rui"] [data-preference="blocked"]');
      await page.click('dialog.confirm button.outline');
      assert.equal(sent('set_preference').length, 0, 'not blocked when the warning is refused');
      await page.click('.user-card[data-user="rui"] [data-preference="blocked"]');
      await confirm(page);
      await page.waitForSelector('.restrictions .user-card[data-user="rui"]');
      assert.equal(await page.textContent('.restrictions .user-card[data-user="rui"] .user-presence'), 'Bloqueado');
      await page.click('.user-card[data-user="ana"] [data-preference="muted"]');
      await page.waitForSelector('.restrictions .user-card[data-user="ana"]');
      assert.deepEqual(sent('set_preference').map(({ peer, field, enabled }) => [peer, field, enabled]), [[5190, 'blocked', true], [5200, 'muted', true]]);

      await page.click('[data-tab="contacts"]');
      await page.waitForSelector('.user-card[data-user="rui"]');
      assert.equal(await page.textContent('.user-card[data-user="rui"] .user-presence'), 'Pedido recebido');
      await page.click('.user-card[data-user="rui"] button:text("Aceitar")');
      await page.waitForSelector('.user-card[data-user="rui"] button:text("Abrir conversa")');
      await page.fill('.add-contact input', '@ana');
      await page.click('.add-contact button');
      await page.waitForSelector('.user-card[data-user="ana"] .user-presence:text("Pedido enviado")');
      assert.deepEqual(sent('contact_request').map((d) => d.username), ['ana']);

      await page.click('.user-card[data-user="rui"] button:text("Abrir conversa")');
      await page.waitForSelector('.conversation-pane[data-peer="5190"]');
      assert.equal(await page.textContent('.conversation-pane .channel-line'), 'Conversa cifrada · histórico neste dispositivo');
      await page.click('.conversation-pane button:text("‹ Contactos")');
      await page.click('.user-card[data-user="rui"] button:text("Remover contacto")');
      await confirm(page);
      await page.waitForSelector('.user-card[data-user="rui"]', { state: 'detached' });
      assert.equal(sent('contact_remove').at(-1).peer, 5190);
    } finally {
      await close();
    }
  });

  test('profiles: published fields pass the check before they are shown; own profile saved with no photo', async () => {
    const { page, rui, close } = await paired();
    try {
      community.configure({ refusals: false });
      rui.act('profile_save', { enabled: true, locality: 'Porto', age: 41, sex: 'male', photo: '' });
      const id = rui.post(ROOM, 'olá');
      await enter(page);
      await openRoom(page);
      await page.click(`.chat-message[data-message="${id}"] .author`);
      await page.waitForSelector('dialog.profile-dialog dl');
      assert.deepEqual(await page.$$eval('dialog.profile-dialog dd', (d) => d.map((x) => x.textContent)), ['Porto', '41', 'Masculino']);
      await page.click('dialog.profile-dialog button:text("Fechar")');
      rui.act('profile_save', { enabled: true, locality: 'liga 912 345 678', age: 0, sex: '', photo: '' });
      await page.click(`.chat-message[data-message="${id}"] .author`);
      await page.waitForSelector('dialog.profile-dialog .muted-note');
      assert.equal(await page.textContent('dialog.profile-dialog .muted-note'), 'Sem dados de perfil publicados.');
      await page.click('dialog.profile-dialog button:text("Fechar")');

      await page.click('.own-profile');
      await page.waitForSelector('.profile-form');
      await page.check('.profile-form input[type="checkbox"]');
      await page.fill('.profile-form input[type="text"]', 'Lisboa');
      await page.fill('.profile-form input[type="number"]', '17');
      await page.selectOption('.profile-form select', 'female');
      await page.click('.profile-form button[type="submit"]');
      assert.equal(await page.textContent('.profile-form .form-error'), 'Os dados do perfil são inválidos.');
      await page.fill('.profile-form input[type="number"]', '30');
      await page.click('.profile-form button[type="submit"]');
      await page.click('dialog.rules-dialog button.primary');
      await page.waitForSelector('.profile-form', { state: 'detached' });
      const [{ language, ...saved }] = sent('profile_save');
      assert.deepEqual(saved, { enabled: true, locality: 'Lisboa', age: 30, sex: 'female', photo: '' });
      assert.equal(language, 'pt-PT');
    } finally {
      await close();
    }
  });

  test('from the full player into the podcast\'s channel, and recommending the episode', async () => {
    const { page, close } = await paired();
    try {
      await page.evaluate(async (feed) => {
        const result = await api('feed?url=' + encodeURIComponent(feed));
        await playEpisode(result.podcast, result.episodes[0], null, false, true);
      }, feedURL);
      await page.click('.full-player button:text("Comunidade do podcast")');
      await page.waitForSelector('dialog.rules-dialog');
      await page.click('dialog.rules-dialog button.primary');
      await page.waitForSelector('.channel-pane .eyebrow:text("CANAL DO PODCAST")');
      const [asked] = sent('podcast_room');
      assert.equal(asked.feed, crypto.createHash('sha256').update(feedURL).digest('hex'));
      assert.equal(asked.title, 'Conversas Lentas');
      assert.equal(await page.textContent('.channel-pane .channel-title'), 'Conversas Lentas');
      await page.fill('.composer textarea', 'Ouçam isto');
      await page.click('.composer button:text("Recomendar episódio atual")');
      assert.equal(await page.inputValue('.composer textarea'), 'Ouçam isto\nRecomendo: Conversas Lentas — Baterias de estado sólido');
    } finally {
      await close();
    }
  });

  test('not connected, revoked, banned and account deletion', async () => {
    let revoked = false;
    const { page, close } = await paired({
      before: (p) => p.route('**/api/pair-status', async (route) => {
        if (!revoked) return route.continue();
        const real = await (await route.fetch()).json();
        return route.fulfill({ json: { ...real, error: 'A autorização já não está ativa. Desliga e volta a emparelhar.' } });
      }),
    });
    try {
      await enter(page);
      revoked = true;
      await page.evaluate(() => refreshPairing());
      await page.waitForSelector('#content .empty-title:text("Liga o teu dispositivo")');
      assert.equal(await page.textContent('#content .empty-text'), 'A autorização já não está ativa. Desliga e volta a emparelhar.');
      assert.equal(await page.locator('.community-tabs').count(), 0);
      revoked = false;
      await page.evaluate(() => refreshPairing());
      await page.waitForSelector('.channel');

      world.pairing.script({ op: 'desktop', action: 'community', status: 403, error: 'community_banned', times: 2 });
      await page.click('.community-tabs .refresh');
      await page.waitForSelector('#content .empty-title:text("Comunidade indisponível")');
      assert.equal(await page.textContent('#content .empty-text'), 'O acesso à comunidade foi retirado.');
      await page.click('#content .empty button:text("Tentar novamente")');
      await page.waitForSelector('.channel');

      await page.click('.page-actions button:text("Eliminar conta e dados")');
      await confirm(page);
      await waitFor(async () => (await toastText(page)) === 'Pedido registado. Aguarda a análise da administração.', 'the request');
      assert.deepEqual(sent('account_delete_request').map((d) => d.confirm), ['DELETE']);
      community.configure({ supportRequired: true });
      await page.click('.page-actions button:text("Eliminar conta e dados")');
      await confirm(page);
      await waitFor(async () => (await toastText(page)).includes('suporte@'), 'the support address');
    } finally {
      await close();
    }
  });

  test('unpaired, the view asks for pairing and sends nothing', async () => {
    const { page, close } = await openApp({ env });
    try {
      await page.evaluate(() => nav('community'));
      await page.waitForSelector('#content .empty-title:text("Liga o teu dispositivo")');
      assert.equal(await page.textContent('#content .empty-text'), 'Emparelha o Android por QR Code para entrar nas salas.');
      await page.click('#content .empty button');
      assert.equal(await page.evaluate(() => view), 'sync');
      assert.equal(sent().length, 0);
    } finally {
      await close();
    }
  });
});

describe('what the service says reaches the page only as text', () => {
  test('markup and script in every field show as typed and never run', async () => {
    const markup = '<img src=x onerror="window.__ran=1"><script>window.__ran=2</script><b>negrito</b>';
    const { page, rui, close, marta } = await paired();
    try {
      community.configure({ refusals: false, rateLimit: 100 });
      community.setRole(marta.identity, 'admin');
      const odd = community.person({ identity: 5300, username: '<i onmouseover="window.__ran=3">x</i>' });
      odd.acceptRules();
      const feed = crypto.createHash('sha256').update('https://feeds.fake.test/y.xml').digest('hex');
      const room = rui.act('podcast_room', { feed, title: markup, language: 'pt-PT' }).id;
      const id = odd.post(room, markup);
      const place = '<img src=x onerror="window.__ran=4">';
      odd.act('profile_save', { enabled: true, locality: place, age: 0, sex: '', photo: '' });
      rui.reportMessage(room, id, 'other');
      await enter(page);
      assert.equal(await page.textContent(`.channel[data-room="${room}"]`), markup);
      await openRoom(page, room);
      assert.equal(await page.textContent('.channel-pane .channel-title'), markup);
      assert.equal(await page.textContent(`.chat-message[data-message="${id}"] .message-body`), markup);
      assert.equal(await page.textContent(`.chat-message[data-message="${id}"] .author`), '@' + odd.username);
      await page.click(`.chat-message[data-message="${id}"] .author`);
      await page.waitForSelector('dialog.profile-dialog dd');
      assert.equal(await page.textContent('dialog.profile-dialog dd'), place);
      assert.equal(await page.textContent('dialog.profile-dialog .dialog-title'), '@' + odd.username);
      await page.click('dialog.profile-dialog button:text("Fechar")');
      await page.click('.channel-pane .chat-favorite');
      await page.click('[data-tab="favorites"]');
      await page.waitForSelector('.favorite-chat');
      assert.equal(await page.textContent('.favorite-chat .user-name'), markup + ' ★');
      await page.click('[data-tab="admin"]');
      await page.waitForSelector('.admin-card[data-report]');
      assert.equal(await page.textContent('.admin-card[data-report] .admin-evidence'), markup);
      assert.match(await page.textContent('.admin-card[data-report] .admin-card-head'), /@<i onmouseover/);
      await page.hover('.admin-section.accounts .user-card:last-child .user-name');
      assert.equal(await page.locator('#content img[src="x"], #content script, #content b, #content i, dialog img').count(), 0);
      assert.equal(await page.evaluate(() => window.__ran), undefined);
    } finally {
      await close();
    }
  });
});

describe('notices', () => {
  // Notices on, in the record of this account and device.
  async function noticesOn(page) {
    await page.evaluate(() => { settingsPanelOpen = 'notices'; nav('settings'); });
    await page.check('input[data-notice="enabled"]');
    await waitFor(() => page.evaluate(() => ChatNotices.record().enabled), 'notices on');
  }

  test('a room update raises a toast; a mention says so; the first update only records the cursor', async () => {
    const { page, app, rui, close, marta } = await paired();
    try {
      await enter(page);
      await openRoom(page);
      await noticesOn(page);
      await page.evaluate(() => nav('home'));
      const key = await page.evaluate(() => ChatNotices.key());
      assert.equal(key, `chats:${marta.identity}:${marta.device_id}`);
      // The visit left no cursor: the first answer only records one.
      rui.post(ROOM, 'antes');
      await page.evaluate(() => { $('toast').textContent = ''; });
      await page.evaluate(() => Community.noticePoll());
      assert.deepEqual(sent('room_updates').at(-1).rooms, [{ id: ROOM }]);
      assert.equal(await toastText(page), '');
      assert.equal(await page.evaluate(() => ChatNotices.chat(true, 1).cursor), community.messages(ROOM).at(-1).id);
      rui.post(ROOM, 'alguém por aí?');
      rui.post(ROOM, 'olá?');
      await page.evaluate(() => Community.noticePoll());
      assert.equal(await toastText(page), 'Novas mensagens na sala (2)');
      assert.deepEqual(sent('room_updates').at(-1).rooms, [{ id: ROOM, after: 1 }]);
      rui.post(ROOM, '@marta e tu?');
      await page.evaluate(() => Community.noticePoll());
      assert.equal(await toastText(page), 'Nova menção na comunidade');
      // the count is stored a moment after the toast shows
      const chat = await waitFor(async () => {
        const c = (await localExtras(app))[key]?.chats?.r1;
        return c?.unread === 3 && c;
      }, 'three unread stored');
      assert.equal(await page.evaluate(() => ChatNotices.label(ChatNotices.chat(true, 1))), ' • 3 não lidas');
      assert.equal(chat.cursor, community.messages(ROOM).at(-1).id);

      // The label, and clicking the notice opens the channel.
      await page.click('#toast');
      await page.waitForSelector(`.channel-pane[data-room="${ROOM}"] .chat-message`);
      assert.equal(await page.evaluate(() => view), 'community');
      await waitFor(() => page.evaluate(() => ChatNotices.chat(true, 1).unread === 0), 'seen once shown');
    } finally {
      await close();
    }
  });

  test('quiet hours from 22 to 8: nothing at 23:00 and at 07:59, a notice at 08:00, on the 20 s timer', async () => {
    const { page, rui, close } = await paired({
      before: (p) => p.clock.install({ time: new Date('2026-03-10T12:00:00Z') }),
    });
    try {
      await enter(page);
      await openRoom(page);
      await noticesOn(page);
      await page.check('input[data-notice="quiet"]');
      await waitFor(() => page.evaluate(() => ChatNotices.record().quiet), 'quiet on');
      assert.deepEqual(await page.evaluate(() => { const r = ChatNotices.record(); return [r.start, r.end]; }), [22, 8]);
      await page.evaluate(() => nav('home'));
      const polls = () => world.pairing.requests({ op: 'desktop', action: 'community' }).filter((r) => r.body.data.action === 'room_updates' && r.reply).length;
      const unread = () => page.evaluate(() => ChatNotices.chat(true, 1).unread);
      const tick = async (done) => {
        const before = polls();
        await page.clock.runFor(20000);
        await waitFor(() => polls() > before, 'a notice poll');
        await waitFor(done, 'the poll taken in');
      };
      rui.post(ROOM, 'antes');
      await tick(() => page.evaluate(() => Number.isFinite(ChatNotices.chat(true, 1).cursor))); // records the cursor
      const at = async (time, body) => {
        await page.clock.setSystemTime(new Date(time));
        await page.evaluate(() => { $('toast').textContent = ''; });
        const count = await unread();
        rui.post(ROOM, body);
        await tick(async () => (await unread()) > count);
        return toastText(page);
      };
      // Lisbon keeps UTC in March before the clocks change.
      assert.equal(await at('2026-03-10T23:00:00Z', 'às onze'), '');
      assert.equal(await at('2026-03-11T07:59:00Z', 'quase oito'), '');
      assert.equal(await unread(), 2, 'counted while quiet');
      assert.equal(await at('2026-03-11T08:00:00Z', 'oito em ponto'), 'Novas mensagens na sala');
      const allDay = await page.evaluate(() => {
        const r = { quiet: true, start: 5, end: 5 };
        return [0, 5, 12, 23].map((h) => ChatNotices.quietAt(r, new Date(2026, 2, 10, h)));
      });
      assert.deepEqual(allDay, [true, true, true, true]);
    } finally {
      await close();
    }
  });

  test('a 31st room drops the least recently active non-favourite; toggles visit first', async () => {
    const { page, app, close } = await paired();
    try {
      const kept = await page.evaluate(async () => {
        const pause = () => new Promise((r) => setTimeout(r, 3));
        await ChatNotices.visit(true, 100, 'sala 100');
        await pause();
        await ChatNotices.toggle(true, 100, 'sala 100', 'favorite'); // the oldest, but a favourite
        for (let i = 101; i <= 130; i++) {
          await pause();
          await ChatNotices.visit(true, i, 'sala ' + i);
        }
        await ChatNotices.visit(false, 5190, 'rui');
        return Object.keys(ChatNotices.record().chats);
      });
      assert.equal(kept.length, 31);
      assert.ok(kept.includes('r100'), 'the favourite stays');
      assert.ok(!kept.includes('r101'), 'the least recently active goes');
      assert.ok(kept.includes('r130') && kept.includes('p5190'));
      const stored = await localExtras(app);
      const key = Object.keys(stored).find((k) => k.startsWith('chats:'));
      assert.equal(Object.keys(stored[key].chats).length, 31);
      assert.deepEqual(await page.evaluate(() => ChatNotices.roomList().slice(0, 2).map((r) => r.id)), [130, 129]);
      assert.equal(await page.evaluate(() => ChatNotices.roomList().length), 30);

      // Muting a chat never visited records it first, with the label of a favourite.
      await page.evaluate(() => ChatNotices.toggle(false, 7000, 'nova', 'muted'));
      assert.deepEqual(await page.evaluate(() => { const c = ChatNotices.chat(false, 7000); return [c.name, c.muted, ChatNotices.label({ ...c, favorite: true, unread: 3 })]; }),
        ['nova', true, ' ★ • 3 não lidas']);
    } finally {
      await close();
    }
  });

  test('a private message counts once however often the inbox repeats it; muted ones do not count; hidden, the system shows it', async () => {
    const { page, rui, close, marta } = await paired();
    try {
      rui.requestContact('marta');
      community.person({ identity: marta.identity, username: marta.username }).act('contact_accept', { peer: rui.identity });
      await noticesOn(page);
      await page.evaluate(() => nav('home'));
      const row = rui.privateMessage(4821);
      await page.evaluate(() => Community.noticePoll());
      assert.equal(await toastText(page), 'Nova mensagem privada');
      await page.evaluate(() => { $('toast').textContent = ''; });
      await page.evaluate(() => Community.noticePoll());
      assert.equal(await toastText(page), '', 'the same id again raises nothing');
      assert.equal(await page.evaluate(() => ChatNotices.chat(false, 5190).unread), 1);
      rui.privateMessage(4821, { muted: true });
      rui.privateMessage(4821);
      rui.privateMessage(4821);
      await page.evaluate(() => Community.noticePoll());
      assert.equal(await toastText(page), 'Nova mensagem privada (2)');
      const chat = await page.evaluate(() => ChatNotices.chat(false, 5190));
      assert.equal(chat.unread, 3);
      assert.equal(chat.name, 'rui');
      assert.equal(chat.seen.length, 4);
      assert.ok(chat.seen.includes(row.id));
      assert.equal(sent('private_device_inbox').at(-1).language, undefined, 'private calls carry no language');

      // Hidden, the notice is the system's; clicking it opens the conversation with the accepted contact.
      await page.evaluate(() => {
        window.shown = [];
        window.Notification = class {
          static permission = 'granted';
          constructor(title, options) { this.title = title; this.options = options; window.shown.push(this); }
          close() {}
        };
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
        $('toast').textContent = '';
      });
      rui.privateMessage(4821);
      await page.evaluate(() => Community.noticePoll());
      assert.deepEqual(await page.evaluate(() => window.shown.map((n) => [n.title, n.options.body, n.options.tag])),
        [['Dizudor Izedirav', 'Nova mensagem privada', 'brivane-p5190']]);
      assert.equal(await toastText(page), '', 'no toast while hidden');
      await page.evaluate(() => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
        window.shown[0].onclick();
      });
      await page.waitForSelector('.conversation-pane[data-peer="5190"]');
      assert.equal(await page.evaluate(() => view), 'community');
    } finally {
      await close();
    }
  });
});

describe('layout', () => {
  const folder = process.env.DIZUDOR_SCREENSHOTS;
  for (const width of [1280, 500]) {
    for (const scheme of ['dark', 'light']) {
      test(`the community view fits ${width} px in the ${scheme} theme`, async () => {
        const { page, rui, close, marta } = await paired({ context: { viewport: { width, height: 800 }, colorScheme: scheme } });
        try {
          community.setRole(marta.identity, 'admin');
          const ana = community.person({ identity: 5200, username: 'ana_lopes' });
          ana.acceptRules();
          rui.post(ROOM, 'Olá a todos, alguém ouviu o último episódio sobre baterias de estado sólido?');
          ana.post(ROOM, 'Sim! Achei muito interessante a parte das patentes.\nQuem quer discutir?');
          rui.post(ROOM, 'escreve-me: exemplo [.] com');
          const id = rui.post(ROOM, '@marta concordas?');
          ana.requestContact('marta');
          ana.reportMessage(ROOM, id, 'harassment');
          const overflow = () => page.$eval('#content', (c) => c.scrollWidth - c.clientWidth);
          const views = [];
          const look = async (name) => {
            assert.ok(await overflow() <= 0, `${name} overflows at ${width} px`);
            views.push(name);
            if (folder) await page.screenshot({ path: path.join(folder, `community-${name}-${width}-${scheme}.png`) });
          };
          if (folder) fs.mkdirSync(folder, { recursive: true });
          await enter(page);
          await look('channels');
          await openRoom(page);
          await page.click('.channel-pane .chat-favorite');
          await look('channel');
          await page.click('[data-tab="people"]');
          await page.waitForSelector('.user-card');
          await look('people');
          await page.click('[data-tab="contacts"]');
          await page.waitForSelector('.user-card');
          await look('contacts');
          await page.click('[data-tab="favorites"]');
          await page.waitForSelector('.favorite-chat');
          await look('favorites');
          await page.click('[data-tab="admin"]');
          await page.waitForSelector('.admin-card');
          await look('administration');
          await page.click('.own-profile');
          await page.waitForSelector('.profile-form');
          await look('profile');
          await page.keyboard.press('Escape');
          await page.evaluate(() => Community.report('message', { room: 1, message: 1, username: 'rui' }));
          await look('report');
          assert.equal(views.length, 8);
        } finally {
          await close();
        }
      });
    }
  }
});
