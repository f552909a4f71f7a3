// The community rules and the content check that runs before anything is sent
// to the community and before anything from it is shown.
'use strict';

const ChatSafety = (() => {
  const version = 2;

  // One sentence per line, so that each line is translated on its own.
  const rulesLines = [
    'A comunidade é reservada a adultos (18+).',
    'Mantém uma conversa saudável e respeitosa, na língua do canal.',
    'Publica apenas texto.',
    'Não partilhes links, convites externos, endereços de email ou números de telefone.',
    'Não partilhes ficheiros, imagens nem dados pessoais, teus ou de outras pessoas.',
    'São proibidos insultos, palavrões e assédio.',
    'São proibidas ameaças, ódio e discriminação.',
    'São proibidos spam, fraude e usurpação de identidade.',
    'São proibidos nudez, pornografia e violência gráfica.',
    'São proibidas a exploração sexual e qualquer exploração de menores.',
    'É proibido aliciar menores.',
    'É proibido promover atividades ilegais.',
    'Não tentes contornar os filtros.',
    'Denuncia e bloqueia conteúdos e utilizadores abusivos.',
    'A moderação pode remover mensagens e suspender contas.',
    'As mensagens públicas expiram ao fim de 72 horas.',
    'As denúncias podem conservar o excerto denunciado até 30 dias.',
    'As conversas privadas permanecem cifradas.',
    'Só é partilhado o excerto que escolheres numa denúncia expressamente confirmada.',
    'Ao aceitar, confirmas que cumpres estas regras.',
  ];
  const rules = rulesLines.join('\n');

  // ---- folding ---------------------------------------------------------------

  const LOOKALIKE = {
    'а': 'a', 'е': 'e', 'с': 'c', 'о': 'o', 'р': 'p', 'х': 'x', 'у': 'y',
    'і': 'i', 'ј': 'j', 'ѕ': 's', 'ԁ': 'd', 'ԛ': 'q', 'ӏ': 'l',
  };
  const LOOKALIKES = new RegExp('[' + Object.keys(LOOKALIKE).join('') + ']', 'gu');

  // What the patterns see: compatibility forms undone, no accents, no invisible
  // characters, Cyrillic letters that look Latin read as Latin, one space.
  function fold(text) {
    return String(text ?? '')
      .normalize('NFKD')
      .toLowerCase()
      .replace(/[\p{M}\p{Cf}]/gu, '')
      .replace(LOOKALIKES, (c) => LOOKALIKE[c])
      .replace(/\s+/gu, ' ')
      .trim();
  }

  // ---- patterns --------------------------------------------------------------

  const B = '(?<![\\p{L}\\p{N}])'; // start of a word
  const E = '(?![\\p{L}\\p{N}])'; // end of a word
  const re = (source) => new RegExp(source, 'u');
  const words = (list) => re(B + '(?:' + list.join('|') + ')' + E);

  const ENDINGS = ['com', 'pt', 'org', 'net', 'io', 'me', 'co', 'eu', 'uk', 'br', 'es', 'tv', 'info', 'xyz', 'app',
    'dev', 'gg', 'link', 'online', 'site', 'click'];
  // Endings that are also everyday words ("nesse ponto eu concordo", "um ponto
  // com dúvidas"): written out with a word or a spaced dot they count only
  // where no word follows.
  const EVERYDAY = new Set(['com', 'eu', 'me', 'es', 'io', 'co']);
  // Abbreviations that have the shape of a domain name.
  const ABBREVIATIONS = new Set(['p.ex', 'p.ej', 't.ex', 'f.eks', 'ex.mo', 'ex.ma', 'ex.mos', 'ex.mas', 'v.ex', 'v.exa',
    's.ex', 's.exa']);

  const scheme = re(B + '(?:https?|hxxps?|ftp|file|javascript|mailto|tel|intent|market|tg|whatsapp)\\s*:');
  const www = re(B + 'www[\\s.\\[({]');
  const dataURL = re(B + 'data:(?:application|audio|font|image|message|model|multipart|text|video)\\/[a-z0-9.+-]+');
  const domain = /(?<![\p{L}\p{N}._%+@-])(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,63}(?![\p{L}\p{N}-])/gu;
  const ending = '(' + ENDINGS.join('|') + ')' + E;
  const bracketed = re('[\\p{L}\\p{N}-]\\s?(?:\\[\\.\\]|\\(\\.\\)|\\{\\.\\})\\s?' + ending);
  const spelled = new RegExp('[\\p{L}\\p{N}-] (?:dot|ponto|\\.) ' + ending + '(.?)', 'gu');
  const dotted = /(?<![\p{N}.])\d{1,3}(?:\.\d{1,3}){3}(?!\p{N})/u;
  const mail = re('[\\p{L}\\p{N}._%+-](?:@| arroba )[\\p{L}\\p{N}-]+'
    + '(?:(?:\\.|\\s?\\[\\.\\]\\s?|\\s?\\(\\.\\)\\s?|\\s?\\{\\.\\}\\s?| dot | ponto | \\. )[\\p{L}\\p{N}-]+)+');
  const image = /!\[[^\]]*\]\(/u;

  function hasDomain(text) {
    for (const m of text.matchAll(domain)) {
      if (!ABBREVIATIONS.has(m[0])) return true;
    }
    return false;
  }

  function hasSpelledDomain(text) {
    for (const m of text.matchAll(spelled)) {
      // What follows the ending: nothing, or a character that is not a space.
      if (!EVERYDAY.has(m[1]) || m[2] !== ' ') return true;
    }
    return false;
  }

  function links(text) {
    return scheme.test(text) || text.includes('://') || www.test(text) || dataURL.test(text) || hasDomain(text)
      || bracketed.test(text) || hasSpelledDomain(text) || dotted.test(text) || mail.test(text) || image.test(text);
  }

  const phone = /(?<!\d)\+?\d(?:[ .()/-]*\d){8}(?!\d)/u;
  const handle = re(B + '(?:whatsapp|telegram|signal|snapchat|discord|instagram|tiktok)\\s*[:=@]?\\s*@[\\p{L}\\p{N}_.]');

  function contact(text) {
    return phone.test(text) || handle.test(text);
  }

  // ---- the five word lists, written as the folded text reads -----------------

  const insults = words([
    // Portuguese
    'caralho', 'caralhos', 'foda', 'fodas', 'fodase', 'foder', 'fodido', 'fodida', 'fodidos', 'fodidas', 'merda', 'merdas',
    'cabrao', 'cabroes', 'otario', 'otaria', 'otarios', 'otarias', 'idiota', 'idiotas', 'imbecil', 'imbecis',
    'paneleiro', 'paneleiros', 'panasca', 'cona', 'conas', 'badalhoca', 'vadia', 'vadias', 'punheta', 'punheteiro',
    'mongoloide', 'atrasado mental', 'filh[oa]s? da puta', 'puta que (?:te )?pariu', 'sua puta', 'es uma puta',
    // English
    'fuck', 'fucks', 'fucked', 'fucker', 'fuckers', 'fucking', 'fuckin', 'fuckface', 'motherfuckers?', 'shit', 'shits',
    'shitty', 'bullshit', 'shithead', 'piece of shit', 'bitch', 'bitches', 'son of a bitch', 'cunt', 'cunts',
    'assholes?', 'arseholes?', 'dickheads?', 'bastards?', 'whores?', 'sluts?', 'wankers?', 'twat', 'retard', 'retarded',
    'faggots?', 'niggers?', 'nigga', 'kikes?', 'tranny', 'douchebag', 'jackass', 'dumbass',
  ]);

  const threats = words([
    'vou[ -](?:te|vos)[ -](?:matar|violar|estuprar)', 'vou (?:matar|violar|estuprar)[ -](?:te|vos)',
    '(?:te|vos) vou (?:matar|violar)', '(?:mato|violo)-(?:te|vos)', 'te mato', 'vais morrer', 'mata-te',
    '(?:i|we)(?:[\'’]ll| will| am going to|[\'’]?m going to|[\'’]?m gonna| am gonna| gonna| are going to)? '
      + '(?:kill|rape|murder|stab|shoot) (?:you|u|ya|your family)',
    'kill yourself', 'kys', 'you(?:[\'’]re| are) (?:dead|going to die)',
  ]);

  const sexual = words([
    'nudes', '(?:send|show|share)(?: me)?(?: your)? (?:nudes?|nude (?:pics?|photos?)|naked (?:pics?|photos?))',
    '(?:manda|envia|mandar|enviar|quero|tens)(?:-me)? (?:nudes|fotos? (?:tuas? )?(?:nuas?|nus|pelad[oa]s?))',
    'child porn(?:ography)?', 'kiddie porn', 'csam', 'jailbait', 'lolicon', 'shotacon',
    '(?:preteen|underage) (?:porn|nudes?|sex)', 'pornografia infantil', 'porno infantil', 'pedopornografia',
  ]);

  const S = '[._ -]+';
  const spelledOut = words([['f', 'u', 'c', 'k'], ['s', 'h', 'i', 't'], ['c', 'a', 'r', 'a', 'l', 'h', 'o']]
    .map((letters) => letters.join(S)));

  const others = words([
    // French
    'merde', 'putain', 'connards?', 'connasse', 'salopes?', 'salaud', 'encules?', 'enculer', 'enfoires?', 'fils de pute',
    'pute', 'nique ta mere', 'ntm', 'ta gueule', 'batards?', 'je vais (?:te|vous) (?:tuer|buter)', 'je (?:te|vous) tue',
    // Spanish
    'mierda', 'gilipollas', 'cabron', 'cabrones', 'pendejos?', 'pendeja', 'hij[oa]s? de puta', 'hijoputa', 'hijueputa',
    'puta madre', 'me cago en', 'joder', 'jodete', 'maricon', 'maricones', 'chinga tu madre', 'subnormal',
    'vete a la mierda', '(?:te|os) voy a matar',
    // German
    'schei(?:ss|ß)e', 'arschloch', 'arschlocher', 'fotze', 'wichser', 'hurensohn', 'hurensohne', 'schlampe', 'missgeburt',
    'spast', 'fick dich', 'verpiss dich', 'halt die fresse', 'ich bringe? dich um', 'ich werde dich (?:umbringen|toten)',
    'ich tote dich',
    // Italian
    'cazzo', 'cazzi', 'vaffanculo', 'fanculo', 'stronz[oai]', 'coglione', 'coglioni', 'puttana', 'puttane',
    'figlio di puttana', 'minchia', 'froci[oa]?', 'bastardo', 'bastardi', 'ti ammazzo', 'ti uccido',
    // Portuguese as written elsewhere
    'vai tomar no cu', 'tomar no cu', 'vtnc', 'fdp', 'pqp', 'arrombad[oa]s?', 'viados?', 'buceta', 'boceta', 'cuzao',
    'vai(?:-te| te| se) foder', 'desgracad[oa]s?',
  ]);

  const abuseLists = [insults, threats, sexual, spelledOut, others];

  function abuse(text) {
    return abuseLists.some((list) => list.test(text));
  }

  // The first category the text falls in, or '' when there is no objection.
  function reason(text) {
    const folded = fold(text);
    if (!folded) return '';
    if (links(folded)) return 'content_links';
    if (contact(folded)) return 'content_contact';
    if (abuse(folded)) return 'content_abuse';
    return '';
  }

  return { version, rules, rulesLines, reason, fold };
})();
