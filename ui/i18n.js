// Translations of the interface. The European Portuguese text is the key; every
// other language maps it to its own wording, falling back to English and then
// to the Portuguese itself, so a missing entry never shows a placeholder.
'use strict';

const I18n = (() => {
  // The texts every language carries, in groups. Each language below lists its
  // translations in the same groups and order; the groups keep a slip from
  // shifting more than a handful of lines.
  const core = [
    [ // shell
      'Início', 'Explorar', 'Subscrições', 'Biblioteca', 'Favoritos', 'Comunidade',
      'Definições', 'Dispositivos', 'Podcast', 'Resultados', 'BIBLIOTECA', 'OS TEUS DISPOSITIVOS',
      'Pesquisar podcasts ou RSS…', 'Pesquisar', 'Menu', 'Leva a tua biblioteca contigo.',
      'Emparelha o Android por QR Code.', 'Ligar telemóvel ›', 'Ligar dispositivo', 'Erro de ligação',
      'Ocorreu um erro', 'Sem data', 'Ver mais ›', 'Confirmar operação',
    ],
    [ // common
      'Cancelar', 'Confirmar', 'Fechar', 'Tentar novamente', 'Não foi possível abrir a biblioteca',
      'A carregar…', 'Atualizar', 'Escolher', 'Remover', 'Guardar e continuar', 'Igual ao sistema',
      'Mais ›', 'Todas', 'Podcast RSS', '‹ Voltar', 'Abrir leitor',
    ],
    [ // player
      'Nenhum episódio', 'Escolhe um episódio para ouvir', 'Episódio anterior', 'Episódio seguinte',
      'Retroceder 10 segundos', 'Avançar 30 segundos', 'Reproduzir', 'Pausa', 'Favorito',
      'Leitor em ecrã inteiro', 'Velocidade', 'Volume', 'Não foi possível reproduzir.',
      'Não existem mais episódios na fila.', 'Adicionado aos favoritos.', 'Removido dos favoritos.',
      'Download cancelado.', 'Download colocado em fila.', 'Cancelar download', 'Remover download',
      '↓ Descarregar', 'Ligação copiada.', 'Regressar', 'LEITOR', 'Partilhar episódio', 'Posição',
      '♥ Favorito', '♡ Favorito', 'Anterior', 'Seguinte', 'Comunidade do podcast', 'Marcar por ouvir',
    ],
    [ // categories
      'História', 'Ciência', 'Tecnologia', 'Notícias e atualidade', 'Política', 'Economia e negócios',
      'Desporto', 'Humor', 'Cultura e artes', 'Entrevistas', 'Automóveis', 'Crime e mistério',
      'Saúde e bem-estar', 'Viagens', 'Geopolítica', 'Educação', 'Música', 'Energia e eletricidade',
    ],
    [ // episode rows and home
      '✓ Subscrito', '+ Subscrever', 'Não sugerir novamente', 'Abrir leitor: ', '✓ Ouvido', 'Retomar ',
      'Offline', 'Noutro dispositivo · online', 'Em fila', 'A descarregar', 'Adicionar à fila',
      'Retirar episódio', 'Não sugerir novamente este episódio',
      'O teu espaço para ouvir, descobrir e organizar podcasts.', 'Sincronizar / Ligar dispositivos',
      'Interesses', 'CONTINUAR A OUVIR', ' ouvido', 'Continuar a ouvir', 'Episódios iniciados',
      'Descobre algo novo', 'Podcasts selecionados dos teus temas, que ainda não subscreveste.',
      'Não foi possível consultar o catálogo', 'Verifica a ligação à Internet e tenta novamente.',
      'A consultar os teus temas…', 'Escolhe os teus temas', 'Recebe sugestões ajustadas aos teus interesses.',
      'Por ouvir', 'Por ouvir • ', 'Mais antigos primeiro', 'Mais recentes primeiro', 'Ver biblioteca ›',
      'Ainda sem downloads',
    ],
    [ // explore, search, podcast page
      'Descobre podcasts por categoria ou pesquisa pelo nome, autor ou RSS.', 'Sugestões do catálogo',
      'Sem resultados', 'Experimenta outra categoria.', 'Catálogo indisponível',
      'Tenta novamente quando tiveres Internet.', 'A pesquisar podcasts…', 'Nenhum podcast encontrado',
      'Experimenta outro termo ou cola um endereço RSS HTTPS.', 'Pesquisa: ',
      'Pesquisa no catálogo de podcasts.', 'A consultar o RSS…', 'Não foi possível abrir o podcast',
      'PODCAST', 'Atualizar RSS', 'Definições deste podcast', 'Episódios', ' episódios • ', 'Ordem geral',
      'Ouvidos', 'Mostrar mais episódios', 'Sem episódios por ouvir', 'Sem episódios ouvidos',
      'Os episódios surgem a partir do RSS.',
    ],
    [ // subscriptions, library, dialogs
      'Podcast subscrito.', 'Subscrição removida.', ' podcasts guardados.', 'Importar OPML', 'Exportar OPML',
      'A tua coleção começa aqui', 'OPML demasiado grande.', ' subscrições importadas.',
      'A atualizar subscrições…', ' de ', ' podcasts atualizados', ' novos downloads',
      'Fila partilhada de episódios por ouvir. Offline quando descarregados neste PC.',
      'Sem episódios descarregados', 'Ainda sem favoritos', 'Não sugerir novamente este podcast?',
      'Não sugerir novamente este episódio?', 'Sugestões excluídas', 'Voltar a sugerir', 'BEM-VINDO',
      'PERSONALIZAR', 'O que gostas de ouvir?', 'Idioma', 'Tema da interface', 'Seguir o computador',
      'Claro', 'Escuro',
    ],
    [ // settings
      'Aspeto e descoberta', 'O tema segue o sistema por defeito.', 'Tema', 'Sistema', 'País do catálogo',
      'Portugal', 'Brasil', 'Estados Unidos', 'Reino Unido', 'Espanha', 'França', 'Alemanha',
      'Alterar interesses', 'Gerir sugestões excluídas', 'Episódios e downloads', 'Ordenação predefinida',
      'Ordem dos downloads', 'Downloads automáticos de novos episódios e da fila partilhada',
      'Sincronização e dispositivos', 'Aplicar alterações', 'Todos os dispositivos', 'Só neste dispositivo',
      ' exceções locais.', 'Repor definições da conta', 'Ligar Android', 'Sobre', 'Sair da aplicação',
      'Ferramentas de audição',
    ],
  ];

  // Shown in English in every language but Portuguese.
  const extra101 = {
    'Recuperar telemóvel': 'Recover phone',
    'Recuperar a conta e a biblioteca de': 'Recover the account and library of',
    'O código expira em 10 minutos. Não partilhes o código.': 'The code expires in 10 minutes. Do not share it.',
    'No Android: Sincronizar → Recuperar → Ler QR Code.': 'On Android: Sync → Recover → Scan QR Code.',
    'Código alternativo': 'Alternative code',
    'Confirma que a impressão digital é igual no telemóvel:': 'Check that the fingerprint is the same on the phone:',
    'Autorizar recuperação': 'Authorise recovery',
    'Confirmas a mesma impressão digital e a substituição da identidade do telemóvel antigo? A biblioteca do computador mantém-se.':
      'Do you confirm the same fingerprint and the replacement of the old phone’s identity? The library on this computer is kept.',
    'A aguardar leitura do QR Code no Android.': 'Waiting for the QR Code to be scanned on Android.',
    'Cancelar recuperação': 'Cancel recovery',
    'Autorizado. Continua a recuperação no telemóvel.': 'Authorised. Continue the recovery on the phone.',
    '‹ Todas as definições': '‹ All settings',
    'Línguas da comunidade': 'Community languages',
    'Escolhe uma língua adicional sem alterar a interface.': 'Choose an additional language without changing the interface.',
    'Língua principal da comunidade': 'Main community language',
    'Língua adicional': 'Additional language',
    'Nenhuma': 'None',
    'Estatísticas de audição': 'Listening statistics',
    'Dia': 'Day',
    'Mês': 'Month',
    'Ano': 'Year',
    'Tempo total': 'Total time',
    'O histórico anterior não inclui a hora.': 'Earlier history does not include the hour.',
  };

  const english = {
    // shell
    'Início': 'Home', 'Explorar': 'Explore', 'Subscrições': 'Subscriptions', 'Biblioteca': 'Library',
    'Favoritos': 'Favourites', 'Comunidade': 'Community', 'Definições': 'Settings', 'Dispositivos': 'Devices',
    'Podcast': 'Podcast', 'Resultados': 'Results', 'BIBLIOTECA': 'LIBRARY', 'OS TEUS DISPOSITIVOS': 'YOUR DEVICES',
    'Pesquisar podcasts ou RSS…': 'Search podcasts or RSS…', 'Pesquisar': 'Search', 'Menu': 'Menu',
    'Leva a tua biblioteca contigo.': 'Take your library with you.',
    'Emparelha o Android por QR Code.': 'Pair your Android phone with a QR Code.',
    'Ligar telemóvel ›': 'Connect phone ›', 'Ligar dispositivo': 'Connect device',
    'Erro de ligação': 'Connection error', 'Ocorreu um erro': 'Something went wrong', 'Sem data': 'No date',
    'Ver mais ›': 'See more ›', 'Confirmar operação': 'Confirm action',
    // common
    'Cancelar': 'Cancel', 'Confirmar': 'Confirm', 'Fechar': 'Close', 'Tentar novamente': 'Try again',
    'Não foi possível abrir a biblioteca': 'Could not open the library', 'A carregar…': 'Loading…',
    'Atualizar': 'Refresh', 'Escolher': 'Choose', 'Remover': 'Remove', 'Guardar e continuar': 'Save and continue',
    'Igual ao sistema': 'Same as system', 'Mais ›': 'More ›', 'Todas': 'All', 'Podcast RSS': 'RSS podcast',
    '‹ Voltar': '‹ Back', 'Abrir leitor': 'Open player',
    // player
    'Nenhum episódio': 'No episode', 'Escolhe um episódio para ouvir': 'Choose an episode to listen to',
    'Episódio anterior': 'Previous episode', 'Episódio seguinte': 'Next episode',
    'Retroceder 10 segundos': 'Back 10 seconds', 'Avançar 30 segundos': 'Forward 30 seconds',
    'Reproduzir': 'Play', 'Pausa': 'Pause', 'Favorito': 'Favourite', 'Leitor em ecrã inteiro': 'Full-screen player',
    'Velocidade': 'Speed', 'Volume': 'Volume', 'Não foi possível reproduzir.': 'Could not play.',
    'Não existem mais episódios na fila.': 'There are no more episodes in the queue.',
    'Adicionado aos favoritos.': 'Added to favourites.', 'Removido dos favoritos.': 'Removed from favourites.',
    'Download cancelado.': 'Download cancelled.', 'Download colocado em fila.': 'Download queued.',
    'Cancelar download': 'Cancel download', 'Remover download': 'Remove download', '↓ Descarregar': '↓ Download',
    'Ligação copiada.': 'Link copied.', 'Regressar': 'Back', 'LEITOR': 'PLAYER', 'Partilhar episódio': 'Share episode',
    'Posição': 'Position', '♥ Favorito': '♥ Favourite', '♡ Favorito': '♡ Favourite', 'Anterior': 'Previous',
    'Seguinte': 'Next', 'Comunidade do podcast': 'Podcast community', 'Marcar por ouvir': 'Mark as unplayed',
    'Não foi possível reproduzir. ': 'Could not play. ',
    'Carrega no botão de reprodução.': 'Press the play button.',
    'Verifica a ligação e o formato do áudio.': 'Check the connection and the audio format.',
    'Não foi possível retomar o áudio.': 'Could not resume the audio.',
    'Não foi possível guardar a posição.': 'Could not save the position.',
    'Pausa o leitor antes de remover o download.': 'Pause the player before removing the download.',
    'Não foi possível carregar o áudio. Verifica a ligação ou experimenta outro episódio.':
      'Could not load the audio. Check the connection or try another episode.',
    // categories
    'História': 'History', 'Ciência': 'Science', 'Tecnologia': 'Technology', 'Notícias e atualidade': 'News and current affairs',
    'Política': 'Politics', 'Economia e negócios': 'Economy and business', 'Desporto': 'Sport', 'Humor': 'Comedy',
    'Cultura e artes': 'Culture and arts', 'Entrevistas': 'Interviews', 'Automóveis': 'Cars',
    'Crime e mistério': 'Crime and mystery', 'Saúde e bem-estar': 'Health and wellbeing', 'Viagens': 'Travel',
    'Geopolítica': 'Geopolitics', 'Educação': 'Education', 'Música': 'Music', 'Energia e eletricidade': 'Energy and electricity',
    // episode rows and home
    '✓ Subscrito': '✓ Subscribed', '+ Subscrever': '+ Subscribe', 'Não sugerir novamente': 'Do not suggest again',
    'Abrir leitor: ': 'Open player: ', '✓ Ouvido': '✓ Played', 'Retomar ': 'Resume ', 'Offline': 'Offline',
    'Noutro dispositivo · online': 'On another device · online', 'Em fila': 'Queued', 'A descarregar': 'Downloading',
    'Download: ': 'Download: ', 'Adicionar à fila': 'Add to queue', 'Retirar episódio': 'Remove episode',
    'Não sugerir novamente este episódio': 'Do not suggest this episode again',
    'O teu espaço para ouvir, descobrir e organizar podcasts.': 'Your place to listen to, discover and organise podcasts.',
    'Sincronizar / Ligar dispositivos': 'Sync / Connect devices', 'Interesses': 'Interests',
    'CONTINUAR A OUVIR': 'CONTINUE LISTENING', ' ouvido': ' listened', 'Continuar a ouvir': 'Continue listening',
    'Episódios iniciados': 'Episodes in progress', 'Descobre algo novo': 'Discover something new',
    'Podcasts selecionados dos teus temas, que ainda não subscreveste.': 'Podcasts picked from your topics that you have not subscribed to yet.',
    'Não foi possível consultar o catálogo': 'Could not reach the catalogue',
    'Verifica a ligação à Internet e tenta novamente.': 'Check your Internet connection and try again.',
    'A consultar os teus temas…': 'Looking up your topics…', 'Escolhe os teus temas': 'Choose your topics',
    'Recebe sugestões ajustadas aos teus interesses.': 'Get suggestions tailored to your interests.',
    'Por ouvir': 'Unplayed', 'Por ouvir • ': 'Unplayed • ', 'Mais antigos primeiro': 'Oldest first',
    'Mais recentes primeiro': 'Newest first', 'Ver biblioteca ›': 'View library ›', 'Ainda sem downloads': 'No downloads yet',
    'Os episódios descarregados aparecem aqui e podem ser ouvidos sem Internet.':
      'Downloaded episodes appear here and can be played without Internet.',
    // explore, search, podcast page
    'Descobre podcasts por categoria ou pesquisa pelo nome, autor ou RSS.': 'Discover podcasts by category or search by name, author or RSS.',
    'Sugestões do catálogo': 'Catalogue suggestions', 'Sem resultados': 'No results',
    'Experimenta outra categoria.': 'Try another category.', 'Catálogo indisponível': 'Catalogue unavailable',
    'Tenta novamente quando tiveres Internet.': 'Try again when you are online.', 'A pesquisar podcasts…': 'Searching podcasts…',
    'Nenhum podcast encontrado': 'No podcasts found',
    'Experimenta outro termo ou cola um endereço RSS HTTPS.': 'Try another term or paste an HTTPS RSS address.',
    'Pesquisa: ': 'Search: ', 'Pesquisa no catálogo de podcasts.': 'Search in the podcast catalogue.',
    'A consultar o RSS…': 'Reading the RSS…', 'Não foi possível abrir o podcast': 'Could not open the podcast',
    'PODCAST': 'PODCAST', 'Atualizar RSS': 'Refresh RSS', 'Definições deste podcast': 'Settings for this podcast',
    'Episódios': 'Episodes', ' episódios • ': ' episodes • ', 'Ordem geral': 'General order', 'Ouvidos': 'Played',
    'Mostrar mais episódios': 'Show more episodes', 'Sem episódios por ouvir': 'No unplayed episodes',
    'Sem episódios ouvidos': 'No played episodes', 'Os episódios surgem a partir do RSS.': 'Episodes come from the RSS feed.',
    // subscriptions, library, favourites, dialogs
    'Podcast subscrito.': 'Subscribed to podcast.', 'Subscrição removida.': 'Subscription removed.',
    ' podcasts guardados.': ' saved podcasts.', 'Importar OPML': 'Import OPML', 'Exportar OPML': 'Export OPML',
    'A tua coleção começa aqui': 'Your collection starts here',
    'Subscreve podcasts enviados pelo catálogo ou adiciona um feed RSS.': 'Subscribe to podcasts from the catalogue or add an RSS feed.',
    'OPML demasiado grande.': 'OPML file too large.', ' subscrições importadas.': ' subscriptions imported.',
    'A atualizar subscrições…': 'Refreshing subscriptions…', ' de ': ' of ', ' podcasts atualizados': ' podcasts refreshed',
    ' · ': ' · ', ' novos downloads': ' new downloads',
    'Fila partilhada de episódios por ouvir. Offline quando descarregados neste PC.':
      'Shared queue of unplayed episodes. Offline when downloaded on this PC.',
    '⇅ ': '⇅ ', 'Sem episódios descarregados': 'No downloaded episodes',
    'Quando descarregares um episódio, vais encontrá-lo aqui.': 'When you download an episode, you will find it here.',
    'Episódios que decidiste guardar, incluindo os já ouvidos.': 'Episodes you chose to keep, including those already played.',
    'Ainda sem favoritos': 'No favourites yet',
    'Carrega no coração de um episódio para o manter aqui.': 'Tap the heart on an episode to keep it here.',
    'Retirar este episódio dos dispositivos? Não será marcado como ouvido.':
      'Remove this episode from your devices? It will not be marked as played.',
    'Não sugerir novamente este podcast?': 'Stop suggesting this podcast?',
    'Não sugerir novamente este episódio?': 'Stop suggesting this episode?',
    'Sugestões excluídas': 'Excluded suggestions', 'Voltar a sugerir': 'Suggest again',
    'BEM-VINDO': 'WELCOME', 'PERSONALIZAR': 'PERSONALISE', 'O que gostas de ouvir?': 'What do you like to listen to?',
    'Seleciona os temas que queres descobrir. Podes alterar a seleção em Definições.':
      'Select the topics you want to discover. You can change your choice in Settings.',
    'Idioma': 'Language', 'Tema da interface': 'Interface theme', 'Seguir o computador': 'Follow the computer',
    'Claro': 'Light', 'Escuro': 'Dark',
    // extras
    'Não foi possível guardar a preferência local.': 'Could not save the local preference.',
    'Definições locais neste dispositivo.': 'Local settings on this device.', 'Usar definição geral': 'Use general setting',
    'Modo de download': 'Download mode', 'Automático': 'Automatic', 'Manual': 'Manual',
    'Reduzir silêncios': 'Trim silences', 'Ativado': 'On', 'Desativado': 'Off',
    'Fila de reprodução': 'Play queue', 'Adicionar a seguir': 'Play next', 'Adicionar ao fim da fila': 'Add to end of queue',
    'Fila atualizada': 'Queue updated', '▶ ': '▶ ', 'Mover para cima': 'Move up', 'Mover para baixo': 'Move down',
    'Fila vazia': 'Queue empty', 'Marcadores': 'Bookmarks', 'Nome do marcador': 'Bookmark name',
    'Guardar neste momento': 'Save at this moment', 'Capítulos': 'Chapters',
    'O produtor não disponibilizou capítulos.': 'The producer has not provided chapters.',
    'Estatísticas de audição': 'Listening statistics', 'Dia': 'Day', 'Mês': 'Month', 'Ano': 'Year',
    'Tempo total': 'Total time', 'O histórico anterior não inclui a hora.': 'Earlier history does not include the hour.',
    'Ferramentas de audição': 'Listening tools', 'Dados e preferências locais.': 'Local data and preferences.',
    'Partilhar desde este momento': 'Share from this moment',
    // settings
    'As opções comuns seguem a conta. Podes manter exceções neste computador.':
      'Common options follow your account. You can keep exceptions on this computer.',
    '‹ Todas as definições': '‹ All settings', 'Aspeto e descoberta': 'Appearance and discovery',
    'O tema segue o sistema por defeito.': 'The theme follows the system by default.', 'Tema': 'Theme',
    'Sistema': 'System', 'País do catálogo': 'Catalogue country', 'Portugal': 'Portugal', 'Brasil': 'Brazil',
    'Estados Unidos': 'United States', 'Reino Unido': 'United Kingdom', 'Espanha': 'Spain', 'França': 'France',
    'Alemanha': 'Germany', 'Alterar interesses': 'Change interests', 'Gerir sugestões excluídas': 'Manage excluded suggestions',
    'Episódios e downloads': 'Episodes and downloads',
    'Os ficheiros são guardados localmente no computador.': 'Files are stored locally on the computer.',
    'Ordenação predefinida': 'Default order', 'Ordem dos downloads': 'Download order',
    'Downloads automáticos de novos episódios e da fila partilhada': 'Automatic downloads of new episodes and of the shared queue',
    'Os novos episódios são verificados ao atualizar subscrições ou ao abrir a app (depois de existir uma referência inicial). A política de rede Windows é a do sistema.':
      'New episodes are checked when subscriptions are refreshed or the app opens (once an initial reference exists). The Windows network policy is the system’s.',
    'Sincronização e dispositivos': 'Sync and devices',
    'As alterações comuns são partilhadas por defeito. Seleciona só neste dispositivo para manter como exceção apenas os campos que alterares.':
      'Common changes are shared by default. Choose only on this device to keep just the fields you change as exceptions.',
    'Aplicar alterações': 'Apply changes', 'Todos os dispositivos': 'All devices', 'Só neste dispositivo': 'Only on this device',
    ' exceções locais.': ' local exceptions.', 'Repor definições da conta': 'Restore account settings',
    'Ligar Android': 'Connect Android', 'Sobre': 'About', 'Dizudor Izedirav para Windows • versão ': 'Dizudor Izedirav for Windows • version ',
    'Emparelhamento, reprodução e definições comuns sincronizados automaticamente. Os canais comunitários estão disponíveis. As conversas privadas usam chaves próprias por dispositivo. A redução de silêncios pode ser configurada nas ferramentas de audição.':
      'Pairing, playback and common settings are synced automatically. Community channels are available. Private conversations use keys of their own on each device. Silence trimming can be set up in the listening tools.',
    'Sair da aplicação': 'Quit the application',
    'Dizudor Izedirav encerrado. Podes fechar esta janela.': 'Dizudor Izedirav has closed. You can close this window.',
    'Consulta os dados tratados e a forma de pedir a eliminação da conta.': 'See which data is processed and how to ask for the account to be deleted.',
    'Política de privacidade': 'Privacy policy', 'Eliminar conta e dados': 'Delete account and data',
    'Línguas da comunidade': 'Community languages',
    'Escolhe uma língua adicional sem alterar a interface.': 'Choose an additional language without changing the interface.',
    'Língua principal da comunidade': 'Main community language', 'Língua adicional': 'Additional language', 'Nenhuma': 'None',
    // devices
    'A verificar a associação existente.': 'Checking the existing pairing.', 'A verificar…': 'Checking…',
    'Não foi possível verificar': 'Could not check', 'Liga o Android e o computador por QR Code.': 'Connect Android and the computer with a QR Code.',
    'EMPARELHADO': 'PAIRED', 'A AGUARDAR CONFIRMAÇÃO': 'AWAITING CONFIRMATION', 'NÃO EMPARELHADO': 'NOT PAIRED',
    'Liga o teu telemóvel': 'Connect your phone', 'Recuperar telemóvel': 'Recover phone', 'Sessão temporária': 'Temporary session',
    'Identificador deste computador: ': 'This computer’s identifier: ',
    'Subscrições, favoritos, ordenação, reprodução e definições comuns são sincronizados automaticamente com os dispositivos atualizados. ':
      'Subscriptions, favourites, ordering, playback and common settings are synced automatically with up-to-date devices. ',
    'Última sincronização: ': 'Last sync: ', 'A aguardar primeira sincronização.': 'Waiting for the first sync.',
    'A biblioteca e o progresso são atualizados automaticamente. Os ficheiros de áudio e mensagens privadas permanecem locais.':
      'The library and progress are updated automatically. Audio files and private messages stay local.',
    'Desligar computador': 'Disconnect computer',
    'Revogar este computador? A biblioteca local é mantida.': 'Revoke this computer? The local library is kept.',
    'QR Code de emparelhamento': 'Pairing QR Code',
    'No Android, usa o botão Sincronizar / Ligar dispositivos e lê o QR Code.': 'On Android, use the Sync / Connect devices button and scan the QR Code.',
    'Código alternativo: insere-o manualmente na app Android.': 'Alternative code: enter it by hand in the Android app.',
    'Confirma a impressão digital: ': 'Check the fingerprint: ', 'Expira em ': 'Expires in ', '. Confirma no telemóvel.': '. Confirm on the phone.',
    'Usa a conta da comunidade que já existe no Android. Não é preciso email, palavra-passe ou criar outra conta.':
      'Use the community account you already have on Android. No email, password or new account is needed.',
    'Gerar QR Code': 'Generate QR Code', 'A comunicar…': 'Connecting…',
    'Precisas de Dizudor Izedirav Android 0.25 ou superior. O código expira em cinco minutos.':
      'You need Dizudor Izedirav Android 0.25 or later. The code expires in five minutes.',
    'Confiar neste dispositivo?': 'Trust this device?',
    'Num dispositivo de confiança não precisas de voltar a ler o QR Code. Numa sessão temporária, a autorização não é guardada. A biblioteca e os ficheiros locais não são apagados.':
      'On a trusted device you do not need to scan the QR Code again. In a temporary session the authorisation is not kept. The library and local files are not deleted.',
    'Confiar neste dispositivo': 'Trust this device', 'Apenas nesta sessão': 'Only for this session',
    'Computador associado a @': 'Computer paired with @',
    'A cópia mudou entretanto. Tenta novamente.': 'The copy changed in the meantime. Try again.',
    'A ligação foi revogada. Volta a emparelhar.': 'The connection was revoked. Pair again.',
    'A conta está impedida de usar a comunidade.': 'The account is barred from the community.',
    'Erro de ligação.': 'Connection error.', 'Ligação inativa': 'Connection inactive',
    'Gerir dispositivos · @': 'Manage devices · @', 'Ligado a @': 'Connected to @',
    'Autorização revogada ou expirada.': 'Authorisation revoked or expired.', 'Gerir dispositivos ›': 'Manage devices ›',
    '✓ Emparelhado': '✓ Paired', 'Sincronização em espera.': 'Sync on hold.',
    'Reprodução sincronizada automaticamente.': 'Playback synced automatically.', 'A confirmar…': 'Confirming…',
    'Gerir emparelhamento': 'Manage pairing', 'A aguardar confirmação': 'Awaiting confirmation',
    'Confirma o pedido no telemóvel.': 'Confirm the request on the phone.', 'Ver emparelhamento ›': 'View pairing ›',
    'Definições em espera — verifica a versão do serviço.': 'Settings on hold — check the service version.',
    'A sincronização será retomada quando a ligação estiver disponível.': 'Sync will resume when the connection is available.',
    'Autorizado. Continua a recuperação no telemóvel.': 'Authorised. Continue the recovery on the phone.',
    'Recuperar a conta e a biblioteca de': 'Recover the account and library of',
    'O código expira em 10 minutos. Não partilhes o código.': 'The code expires in 10 minutes. Do not share it.',
    'No Android: Sincronizar → Recuperar → Ler QR Code.': 'On Android: Sync → Recover → Scan QR Code.',
    'Código alternativo': 'Alternative code',
    'Confirma que a impressão digital é igual no telemóvel:': 'Check that the fingerprint is the same on the phone:',
    'Autorizar recuperação': 'Authorise recovery',
    'Confirmas a mesma impressão digital e a substituição da identidade do telemóvel antigo? A biblioteca do computador mantém-se.':
      'Do you confirm the same fingerprint and the replacement of the old phone’s identity? The library on this computer is kept.',
    'A aguardar leitura do QR Code no Android.': 'Waiting for the QR Code to be scanned on Android.',
    'Cancelar recuperação': 'Cancel recovery',
    // community
    'Administrador': 'Administrator', 'Dono': 'Owner', 'Moderador': 'Moderator', 'Utilizador': 'User',
    'Spam / fraude': 'Spam / fraud', 'Assédio': 'Harassment', 'Ódio / discriminação': 'Hate / discrimination',
    'Ameaças': 'Threats', 'Usurpação de identidade': 'Impersonation', 'Segurança de menores': 'Child safety', 'Outro': 'Other',
    'Não foi possível comunicar.': 'Could not connect.', 'Idioma de canal inválido.': 'Invalid channel language.',
    'Não são permitidos links, endereços de email ou convites externos na comunidade.':
      'Links, email addresses and outside invitations are not allowed in the community.',
    'Não partilhes telefones ou contactos de redes externas.': 'Do not share phone numbers or contacts on outside networks.',
    'A mensagem contém termos ou expressões não permitidos. Reformula-a com respeito.':
      'The message contains words or expressions that are not allowed. Please rephrase it respectfully.',
    'Aguarda antes de repetir a mesma mensagem.': 'Wait before repeating the same message.',
    'A publicação de fotografias está suspensa até existir moderação de imagens.': 'Posting photos is suspended until image moderation is in place.',
    'Atualiza a aplicação e o servidor para a revisão de segurança 0.43.': 'Update the app and the server to security revision 0.43.',
    'A ligação foi revogada. Volta a emparelhar o dispositivo.': 'The connection was revoked. Pair the device again.',
    'O acesso à comunidade foi retirado.': 'Your access to the community was withdrawn.',
    'Não tens autorização para esta operação.': 'You are not allowed to do this.',
    'Este canal não está disponível para a tua conta.': 'This channel is not available to your account.',
    'Já existe um canal com este nome.': 'A channel with this name already exists.',
    'Nome de canal inválido ou não permitido.': 'Channel name invalid or not allowed.',
    'Utilizador não encontrado.': 'User not found.', 'Demasiados pedidos. Aguarda um minuto.': 'Too many requests. Wait a minute.',
    'Os dados do perfil são inválidos.': 'The profile details are invalid.',
    'O contacto ainda não tem um equipamento preparado para conversas privadas. Deve abrir a comunidade na versão atual.':
      'This contact has no device ready for private conversations yet. They should open the community in the current version.',
    'A chave de um equipamento mudou. A mensagem não foi enviada; verifica a associação.':
      'A device key has changed. The message was not sent; check the pairing.',
    'Os dispositivos mudaram. Tenta novamente.': 'The devices have changed. Try again.',
    'O prazo de reenvio terminou.': 'The time to resend has run out.', 'Pedido inválido.': 'Invalid request.',
    'Liga o teu dispositivo': 'Connect your device',
    'Emparelha o Android por QR Code para entrar nas salas.': 'Pair your Android phone with a QR Code to join the rooms.',
    'Regras da comunidade': 'Community rules', 'Canais': 'Channels', 'Online': 'Online', 'Conversas': 'Conversations',
    'Administração': 'Administration', '● Comunidade': '● Community', 'A carregar comunidade…': 'Loading community…',
    'Comunidade indisponível': 'Community unavailable', '● Online': '● Online', 'Perfil': 'Profile',
    'Denunciar utilizador': 'Report user', 'Regras não aceites.': 'Rules not accepted.',
    'Algumas mensagens cifradas não puderam ser lidas.': 'Some encrypted messages could not be read.',
    'Mostrar mais': 'Show more', 'Temáticos': 'Topics', 'Comunitários': 'Community', 'Podcasts': 'Podcasts',
    ' · bloqueado': ' · blocked', 'Canal com nome oculto': 'Channel with hidden name', 'CANAL TEMÁTICO': 'TOPIC CHANNEL',
    'CANAL COMUNITÁRIO': 'COMMUNITY CHANNEL', 'CANAL DO PODCAST': 'PODCAST CHANNEL',
    ' · mensagens disponíveis durante 72 horas': ' · messages available for 72 hours',
    'Esta ação altera o acesso na comunidade. Confirma o utilizador.': 'This action changes access in the community. Check the user.',
    'Mensagem oculta pelas regras da comunidade.': 'Message hidden by the community rules.',
    'Apagar esta mensagem para todos?': 'Delete this message for everyone?', 'Responder': 'Reply',
    'Recomendar episódio atual': 'Recommend current episode', 'Recomendo: ': 'I recommend: ',
    'Usa o prefixo clube- e um nome válido.': 'Use the prefix clube- and a valid name.',
    'Pedido enviado': 'Request sent', 'Pedido recebido': 'Request received', 'Chats favoritos': 'Favourite chats',
    'Contacto indisponível': 'Contact unavailable', 'Sem chats favoritos': 'No favourite chats',
    'Feminino': 'Female', 'Masculino': 'Male', 'Sem dados de perfil publicados.': 'No profile details published.',
    'O excerto selecionado será enviado em texto legível à administração, apenas se confirmares. O restante histórico não é enviado.':
      'The selected excerpt will be sent to the administrators as readable text, only if you confirm. The rest of the history is not sent.',
    'A mensagem selecionada pode ser conservada pela administração até 30 dias.': 'The selected message may be kept by the administrators for up to 30 days.',
    'Não serão enviadas mensagens privadas.': 'No private messages will be sent.', 'Denúncia recebida.': 'Report received.',
    'Sem excerto.': 'No excerpt.', 'Arquivar': 'Archive', 'Remover mensagem': 'Remove message',
    'Pedido registado. Aguarda a análise da administração.': 'Request recorded. Wait for the administrators to review it.',
    '‹ Contactos': '‹ Contacts', 'Conversa cifrada · histórico neste dispositivo': 'Encrypted conversation · history on this device',
    'Apagar histórico local': 'Delete local history',
    'Apagar apenas as mensagens guardadas neste dispositivo?': 'Delete only the messages stored on this device?',
    'A preparar a chave privada deste dispositivo…': 'Preparing this device’s private key…',
    'Ainda não há mensagens neste dispositivo.': 'There are no messages on this device yet.',
    'Mensagens anteriores': 'Earlier messages', 'Por enviar': 'Not sent', '✓ Enviada': '✓ Sent',
    '✓✓ Recebida': '✓✓ Delivered', '✓✓ Lida': '✓✓ Read', 'Reenviar': 'Resend', 'Denunciar mensagem': 'Report message',
    'Mensagem de texto, sem links': 'Text message, no links', 'Envio por confirmar: ': 'Sending not confirmed: ',
    'Adicionar aos favoritos': 'Add to favourites', 'Remover dos favoritos': 'Remove from favourites',
    'Silenciar notificações desta conversa': 'Mute notifications for this conversation',
    'Ativar notificações desta conversa': 'Turn on notifications for this conversation',
    'não lidas': 'unread', 'Nova mensagem privada': 'New private message', 'Nova menção na comunidade': 'New mention in the community',
    'Novas mensagens na sala': 'New messages in the room', 'Notificações da comunidade': 'Community notifications',
    'Notificações locais enquanto a aplicação está aberta.': 'Local notifications while the application is open.',
    'Não incomodar': 'Do not disturb', 'Liga o teu dispositivo para gerir notificações.': 'Connect your device to manage notifications.',
  };

  // Per language, the core groups in order.
  const packs = {};
  // @@PACKS@@

  const order = ['mt', 'zh-Hans', 'de', 'fr', 'id', 'sv', 'en', 'lt', 'el', 'cs', 'hu', 'bg', 'lv', 'ur',
    'nl', 'bn', 'it', 'sk', 'ga', 'da', 'hr', 'fi', 'es', 'sl', 'hi', 'pl', 'ar', 'ro', 'et'];
  const messages = {};
  for (const t of order) {
    if (t === 'en') { messages.en = english; continue; }
    const map = {};
    const pack = packs[t] || [];
    core.forEach((group, g) => group.forEach((text, i) => {
      const v = pack[g] && pack[g][i];
      if (typeof v === 'string' && v) map[text] = v;
    }));
    messages[t] = map;
  }
  const tags = ['pt-PT', ...order];
  const rtl = new Set(['ar', 'ur']);
  let tag = 'pt-PT';

  function browserLanguage() {
    return (navigator.languages && navigator.languages[0]) || navigator.language || 'pt-PT';
  }

  function resolve(value) {
    if (tags.includes(value)) return value;
    const lang = browserLanguage();
    if (tags.includes(lang)) return lang;
    if (/^pt/i.test(lang)) return 'pt-PT';
    const primary = lang.split('-')[0];
    return tags.find((t) => t.split('-')[0] === primary) || 'en';
  }

  function translate(text) {
    if (tag === 'pt-PT') return text;
    const own = messages[tag] && messages[tag][text];
    if (own !== undefined) return own;
    const en = english[text];
    return en !== undefined ? en : text;
  }

  function tr(text) {
    if (tag === 'pt-PT') return text;
    return Object.prototype.hasOwnProperty.call(extra101, text) ? extra101[text] : translate(text);
  }

  function languageName(t) {
    if (t === 'pt-PT') return 'Português (Portugal)';
    try {
      return new Intl.DisplayNames([t], { type: 'language' }).of(t) || t;
    } catch {
      return t;
    }
  }

  function options() {
    return [['system', tr('Igual ao sistema')], ...tags.map((t) => [t, languageName(t)])];
  }

  function apply() {
    const root = document.documentElement;
    root.lang = tag;
    root.dir = rtl.has(tag) ? 'rtl' : 'ltr';
    for (const node of document.querySelectorAll('[data-i18n]')) node.textContent = translate(node.dataset.i18n);
    for (const attr of ['placeholder', 'aria-label', 'title']) {
      const mark = 'data-i18n-' + attr;
      for (const node of document.querySelectorAll('[' + mark + ']')) node.setAttribute(attr, translate(node.getAttribute(mark)));
    }
  }

  return {
    set(value) { tag = resolve(value); },
    locale() { return tag; },
    tr,
    options,
    apply,
    tags,
    messages,
    extra101,
    core,
  };
})();

function tr(text) {
  return I18n.tr(text);
}
