// A catalogue that looks like the real thing, for the interface: the directory
// answers each interest category with its own podcasts, every podcast has a
// feed with dozens of dated episodes, artwork, short WAV audio and chapter
// documents, all served by the fake podcast hosts. Deterministic for a seed.
//
//   const cat = makeCatalogue({ perCategory: 6, episodes: 36 });
//   installCatalogue(world, cat);      // routes and directory answers
//   cat.podcasts, cat.byCategory('História'), cat.artwork(url)
//
// The browser cannot reach the fake hosts, so a test that wants the pictures
// answers https://cdn.fake.test/art/* in the page with cat.artwork(url).
import { chaptersRoute, feedRoute, rss } from './podcasts.mjs';
import { wav } from './audio.mjs';

export const categories = ['História', 'Ciência', 'Tecnologia', 'Notícias e atualidade', 'Política', 'Economia e negócios',
  'Desporto', 'Humor', 'Cultura e artes', 'Entrevistas', 'Automóveis', 'Crime e mistério', 'Saúde e bem-estar',
  'Viagens', 'Geopolítica', 'Educação', 'Música', 'Energia e eletricidade'];

export const feedHost = 'feeds.fake.test';
export const audioHost = 'audio.fake.test';
export const cdnHost = 'cdn.fake.test';

const names = {
  'História': ['Crónicas do Império', 'Arquivo Vivo', 'Os Dias que Mudaram Tudo', 'Mapas Antigos', 'Memória Oral', 'Reis e Revoltas', 'A Idade Média em Pijama', 'Navegadores'],
  'Ciência': ['Laboratório Aberto', 'Partículas', 'Pergunta ao Cientista', 'Vida Microscópica', 'O Universo em Dez Minutos', 'Hipótese', 'Genoma', 'Órbita Baixa'],
  'Tecnologia': ['Código Fonte', 'Bits e Bytes', 'Silício', 'O Futuro Já Chegou', 'Máquinas que Pensam', 'Rede Neural', 'Ecrã Azul', 'Compilado'],
  'Notícias e atualidade': ['Sete da Manhã', 'O Dia em Resumo', 'Primeira Página', 'Última Hora', 'Em Direto', 'Jornal da Noite', 'Manchete', 'Correspondentes'],
  'Política': ['Hemiciclo', 'Voto Útil', 'Bastidores do Poder', 'A Bancada', 'Maioria Absoluta', 'Debate Aberto', 'Conselho de Estado', 'Moção'],
  'Economia e negócios': ['Balanço', 'Juros Compostos', 'Startup Lisboa', 'O Preço das Coisas', 'Bolsa e Vida', 'Mercado Aberto', 'Fatura', 'Capital'],
  'Desporto': ['Fora de Jogo', 'Grande Área', 'Meia Maratona', 'Ao Primeiro Toque', 'Bancada Central', 'Pódio', 'Volta a Portugal', 'Tempo Extra'],
  'Humor': ['Isto Não É Sério', 'Riso Nervoso', 'Piada Seca', 'Trocadilhos', 'O Gato Fedorento do Bairro', 'Comédia de Bolso', 'Sem Filtro', 'Gargalhada'],
  'Cultura e artes': ['Galeria', 'Palco', 'Livros na Mesa', 'Cinemateca', 'Ateliê', 'Fado e Outras Canções', 'Página Branca', 'Crítica'],
  'Entrevistas': ['Conversas à Janela', 'Frente a Frente', 'Uma Hora Com', 'Perguntas Simples', 'À Mesa', 'Vozes', 'O Convidado', 'Percurso'],
  'Automóveis': ['Ponto Morto', 'Quinta Velocidade', 'Garagem', 'Cilindrada', 'Rally de Portugal', 'Elétrico ou Não', 'Caixa Manual', 'Pista'],
  'Crime e mistério': ['Caso Arquivado', 'Suspeitos', 'Impressões Digitais', 'O Desaparecimento', 'Cena do Crime', 'Testemunha', 'Ficheiro Secreto', 'Álibi'],
  'Saúde e bem-estar': ['Respira', 'Corpo São', 'Dormir Melhor', 'Consulta Aberta', 'Mente Calma', 'Passo a Passo', 'Nutrição Simples', 'Pulso'],
  'Viagens': ['Mochila às Costas', 'Passaporte', 'Estrada Nacional 2', 'Ilhas', 'Bilhete de Ida', 'Destino Desconhecido', 'Roteiro', 'Escala'],
  'Geopolítica': ['Fronteiras', 'Tabuleiro Mundial', 'Diplomacia', 'Mar Largo', 'O Mundo Esta Semana', 'Alianças', 'Estreito', 'Eixo'],
  'Educação': ['Sala de Aula', 'Aprender a Aprender', 'Quadro Negro', 'Explica-me', 'Recreio', 'Universidade Aberta', 'Caderno', 'Lição'],
  'Música': ['Lado B', 'Vinil', 'Alta Fidelidade', 'Acordes', 'Palco Principal', 'Discoteca Básica', 'Refrão', 'Playlist'],
  'Energia e eletricidade': ['Alta Tensão', 'Watts', 'Rede Elétrica', 'Renováveis', 'Painel Solar', 'Corrente Alterna', 'Hidrogénio', 'Turbina'],
};
const hosts = ['Ana Ribeiro', 'Miguel Sousa', 'Inês Carvalho', 'João Martins', 'Rita Fonseca', 'Pedro Almeida', 'Sofia Lopes', 'Tiago Neves'];
const topics = ['Abertura da temporada', 'Uma pergunta difícil', 'O que ninguém conta', 'Perguntas dos ouvintes', 'Especial de verão',
  'Regresso ao início', 'Os números por trás', 'Uma história inesperada', 'Entrevista exclusiva', 'Balanço do ano', 'Mitos e factos',
  'Mesa-redonda', 'Em viagem', 'Os bastidores'];

// A small deterministic generator, so a seed always gives the same catalogue.
function random(seed) {
  let s = seed >>> 0 || 1;
  return () => {
    s ^= s << 13; s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5; s >>>= 0;
    return s / 4294967296;
  };
}

function slugOf(text) {
  return text.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '');
}

const xml = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

// Square cover art: a two-colour gradient with the podcast's initials.
export function artworkSVG(title, hue) {
  const initials = title.split(/\s+/).filter((w) => w.length > 2).slice(0, 2).map((w) => w[0]).join('').toUpperCase() || title[0];
  return `<svg xmlns="http://www.w3.org/2000/svg" width="600" height="600" viewBox="0 0 600 600">` +
    `<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="hsl(${hue},70%,55%)"/>` +
    `<stop offset="1" stop-color="hsl(${(hue + 60) % 360},65%,30%)"/></linearGradient></defs>` +
    `<rect width="600" height="600" fill="url(#g)"/><circle cx="470" cy="130" r="90" fill="rgba(255,255,255,0.14)"/>` +
    `<text x="60" y="520" font-family="sans-serif" font-size="190" font-weight="700" fill="#fff">${xml(initials)}</text></svg>`;
}

// episodes: how many per feed; perCategory: podcasts per category (at most 8).
// audioSeconds: length of every WAV; audioDelayMs: each audio answer stalls that long after its first KiB.
export function makeCatalogue({ perCategory = 6, episodes = 36, seed = 7, audioSeconds = 3, only = categories,
  audioDelayMs = 0, start = Date.UTC(2025, 10, 3, 7) } = {}) {
  const rnd = random(seed);
  const audio = wav({ seconds: audioSeconds }).toString('base64');
  const podcasts = [];
  const routes = [];
  const art = new Map();
  const byTerm = {};
  only.forEach((category, c) => {
    byTerm[category] = [];
    for (const [i, title] of names[category].slice(0, perCategory).entries()) {
      const slug = slugOf(title);
      const hue = Math.floor(rnd() * 360);
      const artwork = `https://${cdnHost}/art/${slug}.svg`;
      art.set(new URL(artwork).pathname, artworkSVG(title, hue));
      const author = hosts[(c + i) % hosts.length];
      const feed = `https://${feedHost}/${slug}.xml`;
      const items = [];
      const every = (3 + Math.floor(rnd() * 5)) * 86400000;
      for (let n = 1; n <= episodes; n++) {
        const date = start - (episodes - n) * every - Math.floor(rnd() * 36e5);
        const path = `/${slug}/${n}.wav`;
        items.push({
          title: `${n}. ${topics[(n + i) % topics.length]}`,
          guid: `${slug}-${n}`,
          pubDate: new Date(date).toUTCString(),
          duration: String(600 + Math.floor(rnd() * 3000)),
          url: `https://${audioHost}${path}`,
          type: 'audio/wav',
          chaptersUrl: n % 3 === 0 ? `https://${cdnHost}/chapters/${slug}/${n}.json` : undefined,
          date,
        });
        const route = { host: audioHost, path, contentType: 'audio/wav', ranges: true, bodyBase64: audio };
        if (audioDelayMs) Object.assign(route, { bodyDelayMs: audioDelayMs, bodyDelayAfter: 1024 });
        routes.push(route);
        if (n % 3 === 0) {
          routes.push(chaptersRoute(cdnHost, `/chapters/${slug}/${n}.json`, {
            version: '1.2.0',
            chapters: [{ startTime: 0, title: 'Abertura' }, { startTime: 1, title: 'O tema' }, { startTime: 2, title: 'Despedida' }],
          }));
        }
      }
      routes.push(feedRoute(feedHost, `/${slug}.xml`, rss({ title, author, image: artwork, items })));
      routes.push({ host: cdnHost, path: `/art/${slug}.svg`, contentType: 'image/svg+xml', body: art.get(`/art/${slug}.svg`) });
      const podcast = { slug, title, author, feed, artwork, category, episodes: items };
      podcasts.push(podcast);
      byTerm[category].push({
        wrapperType: 'track', kind: 'podcast', collectionName: title, artistName: author, feedUrl: feed,
        artworkUrl100: artwork, artworkUrl600: artwork, primaryGenreName: category,
      });
    }
  });
  return {
    podcasts,
    routes,
    directory: { byTerm },
    byCategory: (label) => podcasts.filter((p) => p.category === label),
    find: (title) => podcasts.find((p) => p.title === title),
    // The artwork for a picture address, or null when it is not one of ours.
    artwork(url) {
      const u = new URL(url);
      const body = u.hostname === cdnHost ? art.get(u.pathname) : undefined;
      return body === undefined ? null : { contentType: 'image/svg+xml', body };
    },
  };
}

export function installCatalogue(world, catalogue) {
  world.podcasts.setRoutes(catalogue.routes);
  world.directory.configure(catalogue.directory);
  return catalogue;
}

// One feed with a great many episodes (for the long-list measurements).
export function bigFeedRoute(path, count, { title = 'Arquivo Infinito', start = Date.UTC(2025, 0, 1) } = {}) {
  const items = [];
  for (let n = 1; n <= count; n++) {
    items.push({ title: `Episódio ${n}`, guid: `big-${n}`, pubDate: new Date(start - (count - n) * 3600000).toUTCString(),
      duration: '1800', url: `https://${audioHost}/big/${n}.mp3` });
  }
  return feedRoute(feedHost, path, rss({ title, author: 'Arquivo', image: `https://${cdnHost}/art/big.svg`, items }));
}
