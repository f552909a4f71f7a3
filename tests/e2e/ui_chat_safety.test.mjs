// The community's content check as the page runs it: ui/chat-safety.js loaded
// into a fresh context, asked about real-looking evasions and about ordinary
// sentences in every language of the interface, which must pass.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import vm from 'node:vm';

const source = fs.readFileSync(new URL('../../ui/chat-safety.js', import.meta.url), 'utf8');
const context = vm.createContext({});
vm.runInContext(source + '\nthis.ChatSafety = ChatSafety;', context);
const { ChatSafety } = context;

const refused = {
  content_links: [
    'Visita exemplo.pt para saberes mais', 'Exemplo.PT', 'vê em sub.exemplo.co.uk', 'https://exemplo.pt/a', 'hxxp : //exemplo',
    'HXXPS:exemplo', 'ftp:servidor', 'javascript:alert(1)', 'mailto:ana', 'tel: 213', 'intent:abrir', 'market:app', 'tg:canal',
    'whatsapp: @x', 'abre ://isto', 'www . exemplo', 'www(exemplo)', 'www[exemplo]', 'WWW.exemplo', 'data:image/png;base64,AAAA',
    'exemplo [.] com', 'exemplo (.) pt', 'exemplo{.}org', 'exemplo[.]io', 'exemplo dot com', 'exemplo ponto pt', 'exemplo . net',
    'site exemplo ponto com', 'exemplo ponto eu.', 'liga para 10.0.0.1', '192.168.001.1', 'ana@gmail.com', 'escreve ana_1@correio.pt',
    'ana arroba gmail ponto com', 'vê ![foto](x)',
    // folded before the check: Cyrillic look-alikes, full-width forms, invisible characters, accents
    'ехеmplо.рt', 'ｅｘｅｍｐｌｏ．ｐｔ', 'exem\u200bplo.pt', 'exe\u00admplo.pt', 'pádaria.pt', 'h\u200bttps://x',
  ],
  content_contact: [
    '912 345 678', '912-345-678', '+351 912 345 678', '(912) 345.678', '912/345/678', '912345678', '9 1 2 3 4 5 6 7 8',
    'liga 91\u200b2 34\u200b5 678', 'telegram @ana', 'Instagram: @ana', 'discord=@ana', 'snapchat @@ana', 'TikTok @ana_1',
    'signal @x', 'телеграм? no: tеlеgram @ana',
  ],
  content_abuse: [
    'és um idiota', 'CARALHO', 'que merda é esta', 'filho da puta', 'Fuck you', 'cabrão', 'imbécil', 'fuсk' /* Cyrillic с */,
    'ｆｕｃｋ', 'f\u200bu\u200bck', 'f.u.c.k', 's h i t', 'c-a-r-a-l-h-o', 'f_u_c_k', 'F . U . C . K', 'vou-te matar',
    'vou te matar amanhã', 'vou matar-te', "I'll kill you", 'I’ll kill you', 'i will kill you', 'kill yourself', 'manda nudes',
    'send me nudes', 'child porn', 'pornografia infantil', 'putain', 'connard', 'je vais te tuer', 'hijo de puta',
    'te voy a matar', 'Arschloch', 'Scheiße', 'ich bring dich um', 'vaffanculo', 'ti ammazzo', 'vai tomar no cu', 'fdp',
  ],
};

// Everyday text that must pass: the word lists match whole words only, and the
// shapes of addresses and numbers leave dates, times and abbreviations alone.
const ordinary = {
  'pt-PT': [
    'Nesse ponto eu concordo contigo', 'Chegámos a um ponto com muitas dúvidas', 'Vou matar saudades deste podcast',
    'Gosto de podcasts de história, p.ex. sobre Roma.', 'O episódio 12 saiu a 03/02/2024 às 10:30 e dura 1:02:03.',
    'Olá @ana, tudo bem?', 'Ouvi 3 episódios hoje: 1, 2 e 3.', 'Ex.mo Senhor, obrigado pela resposta.',
    'Data: vídeo/áudio a confirmar', 'Os putos adoraram o episódio.', 'Fica para a próxima semana.',
    'Entre 1990-2000 e 2001-2005 houve 3-1 e 2-2.', 'Às 23h ouço 2 ou 3 episódios de 45 min.', '↪ @rui: concordo\nEu também',
  ],
  mt: ["Nisma' dan il-podcast kull filgħodu meta mmur ix-xogħol."],
  'zh-Hans': ['我每天早上上班路上都听这个播客。'],
  de: ['Ich höre diesen Podcast jeden Morgen auf dem Weg zur Arbeit, z.B. im Zug.'],
  fr: ['J’écoute ce podcast tous les matins en allant au travail, c’est-à-dire dans le métro.'],
  id: ['Saya mendengarkan podcast ini setiap pagi dalam perjalanan ke kantor.'],
  sv: ['Jag lyssnar på den här podden varje morgon, t.ex. på tåget till jobbet.'],
  en: ['I listen to this podcast every morning on my way to work; the last episode was great.'],
  lt: ['Šią tinklalaidę klausau kiekvieną rytą pakeliui į darbą.'],
  el: ['Ακούω αυτό το podcast κάθε πρωί στο δρόμο για τη δουλειά.'],
  cs: ['Tento podcast poslouchám každé ráno cestou do práce, např. ve vlaku.'],
  hu: ['Minden reggel ezt a podcastot hallgatom munkába menet.'],
  bg: ['Слушам този подкаст всяка сутрин на път за работа.'],
  lv: ['Es klausos šo podkāstu katru rītu ceļā uz darbu.'],
  ur: ['میں ہر صبح کام پر جاتے ہوئے یہ پوڈکاسٹ سنتا ہوں۔'],
  nl: ['Ik luister elke ochtend naar deze podcast op weg naar mijn werk, o.a. in de trein.'],
  bn: ['আমি প্রতিদিন সকালে কাজে যাওয়ার পথে এই পডকাস্ট শুনি।'],
  it: ['Ascolto questo podcast ogni mattina: l’episodio sulla guerra di Troia con un cono gelato in mano era bellissimo.'],
  sk: ['Tento podcast počúvam každé ráno cestou do práce.'],
  ga: ['Éistim leis an bpodchraoladh seo gach maidin ar mo bhealach chun na hoibre.'],
  da: ['Jeg lytter til denne podcast hver morgen, f.eks. i toget på vej til arbejde.'],
  hr: ['Slušam ovaj podcast tri puta tjedno na putu na posao.'],
  fi: ['Kuuntelen tätä podcastia joka aamu matkalla töihin, esim. junassa.'],
  es: ['Escucho este pódcast cada mañana de camino al trabajo, p.ej. en el metro, con un café.'],
  sl: ['Ta podkast poslušam vsako jutro na poti v službo, trikrat na teden.'],
  hi: ['मैं हर सुबह काम पर जाते समय यह पॉडकास्ट सुनता हूँ।'],
  pl: ['Słucham tego podcastu każdego ranka w drodze do pracy, np. w tramwaju.'],
  ar: ['أستمع إلى هذا البودكاست كل صباح في طريقي إلى العمل.'],
  ro: ['Ascult acest podcast în fiecare dimineață cu colegii, în drum spre serviciu.'],
  et: ['Kuulan seda taskuhäälingut igal hommikul tööle minnes, nt rongis.'],
};

test('each evasion is refused with the first category it falls in', () => {
  const wrong = [];
  for (const [code, texts] of Object.entries(refused)) {
    for (const text of texts) {
      const got = ChatSafety.reason(text);
      if (got !== code) wrong.push(`${JSON.stringify(text)}: ${got || 'none'}, not ${code}`);
    }
  }
  assert.deepEqual(wrong, []);
});

test('ordinary sentences in all thirty languages pass, and so does empty text', () => {
  assert.equal(Object.keys(ordinary).length, 30);
  const wrong = [];
  for (const [tag, texts] of Object.entries(ordinary)) {
    for (const text of texts) {
      const got = ChatSafety.reason(text);
      if (got !== '') wrong.push(`${tag} ${JSON.stringify(text)}: ${got}`);
    }
  }
  assert.deepEqual(wrong, []);
  for (const text of ['', '   ', '\u200b\u200b', null, undefined]) assert.equal(ChatSafety.reason(text), '');
});

test('a text with a link, a number and a swear word gives the link', () => {
  assert.equal(ChatSafety.reason('merda, liga 912 345 678 ou vê exemplo.pt'), 'content_links');
  assert.equal(ChatSafety.reason('merda, liga 912 345 678'), 'content_contact');
});

test('the rules and every community text are translated line by line into the 29 other languages', () => {
  const i18n = vm.createContext({ navigator: { languages: ['pt-PT'] }, document: {} });
  vm.runInContext(fs.readFileSync(new URL('../../ui/i18n.js', import.meta.url), 'utf8') + '\nthis.I18n = I18n;', i18n);
  const { I18n } = i18n;
  const groups = I18n.community;
  assert.deepEqual([...groups.at(-1)], [...ChatSafety.rulesLines], 'the rules are the last group, in the order shown');
  const languages = I18n.tags.filter((t) => t !== 'pt-PT');
  assert.equal(languages.length, 29);
  const problems = [];
  for (const t of languages) {
    const pack = I18n.communityPacks[t];
    if (!pack) {
      problems.push(`${t}: none`);
      continue;
    }
    groups.forEach((group, g) => {
      if (!pack[g] || pack[g].length !== group.length) problems.push(`${t} group ${g}: ${pack[g]?.length} for ${group.length}`);
    });
    for (const text of groups.flat()) {
      if (typeof I18n.messages[t][text] !== 'string' || !I18n.messages[t][text]) problems.push(`${t}: ${text}`);
    }
  }
  assert.deepEqual(problems, []);
});
