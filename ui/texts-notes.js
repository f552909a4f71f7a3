// The texts of the show notes and transcripts, in every language of the interface.
'use strict';

I18n.extend('notes', [
  [ // show notes
    'Notas do episódio', 'Sem notas para este episódio.', 'Página do episódio', 'Sobre o podcast', 'Mostrar menos', 'Ouvir a partir de ',
  ],
  [ // transcripts
    'Transcrição', 'A carregar a transcrição…', 'A transcrição está vazia.', 'Não foi possível carregar a transcrição.',
  ],
], {
  mt: [
    ['Noti tal-episodju', 'M’hemmx noti għal dan l-episodju.', 'Paġna tal-episodju', 'Dwar il-podcast', 'Uri inqas', 'Isma’ minn '],
    ['Traskrizzjoni', 'Qed titgħabba t-traskrizzjoni…', 'It-traskrizzjoni hija vojta.', 'Ma setgħetx titgħabba t-traskrizzjoni.'],
  ],
  'zh-Hans': [
    ['单集笔记', '本集没有笔记。', '单集页面', '关于播客', '收起', '从此处收听 '],
    ['文字稿', '正在加载文字稿…', '文字稿为空。', '无法加载文字稿。'],
  ],
  de: [
    ['Episodennotizen', 'Keine Notizen zu dieser Episode.', 'Episodenseite', 'Über den Podcast', 'Weniger anzeigen', 'Anhören ab '],
    ['Transkript', 'Transkript wird geladen…', 'Das Transkript ist leer.', 'Das Transkript konnte nicht geladen werden.'],
  ],
  fr: [
    ['Notes de l’épisode', 'Aucune note pour cet épisode.', 'Page de l’épisode', 'À propos du podcast', 'Afficher moins', 'Écouter à partir de '],
    ['Transcription', 'Chargement de la transcription…', 'La transcription est vide.', 'Impossible de charger la transcription.'],
  ],
  id: [
    ['Catatan episode', 'Tidak ada catatan untuk episode ini.', 'Halaman episode', 'Tentang podcast', 'Tampilkan lebih sedikit', 'Dengarkan mulai '],
    ['Transkrip', 'Memuat transkrip…', 'Transkrip kosong.', 'Tidak dapat memuat transkrip.'],
  ],
  sv: [
    ['Avsnittsanteckningar', 'Inga anteckningar för det här avsnittet.', 'Avsnittets sida', 'Om podden', 'Visa mindre', 'Lyssna från '],
    ['Transkription', 'Läser in transkriptionen…', 'Transkriptionen är tom.', 'Det gick inte att läsa in transkriptionen.'],
  ],
  en: [
    ['Episode notes', 'No notes for this episode.', 'Episode page', 'About the podcast', 'Show less', 'Listen from '],
    ['Transcript', 'Loading the transcript…', 'The transcript is empty.', 'Could not load the transcript.'],
  ],
  lt: [
    ['Epizodo užrašai', 'Šis epizodas neturi užrašų.', 'Epizodo puslapis', 'Apie tinklalaidę', 'Rodyti mažiau', 'Klausyti nuo '],
    ['Transkripcija', 'Įkeliama transkripcija…', 'Transkripcija tuščia.', 'Nepavyko įkelti transkripcijos.'],
  ],
  el: [
    ['Σημειώσεις επεισοδίου', 'Δεν υπάρχουν σημειώσεις για αυτό το επεισόδιο.', 'Σελίδα επεισοδίου', 'Σχετικά με το podcast', 'Εμφάνιση λιγότερων', 'Ακρόαση από '],
    ['Απομαγνητοφώνηση', 'Φόρτωση της απομαγνητοφώνησης…', 'Η απομαγνητοφώνηση είναι κενή.', 'Δεν ήταν δυνατή η φόρτωση της απομαγνητοφώνησης.'],
  ],
  cs: [
    ['Poznámky k epizodě', 'K této epizodě nejsou žádné poznámky.', 'Stránka epizody', 'O podcastu', 'Zobrazit méně', 'Poslouchat od '],
    ['Přepis', 'Načítání přepisu…', 'Přepis je prázdný.', 'Přepis se nepodařilo načíst.'],
  ],
  hu: [
    ['Epizódjegyzetek', 'Ehhez az epizódhoz nincsenek jegyzetek.', 'Az epizód oldala', 'A podcastról', 'Kevesebb megjelenítése', 'Hallgatás innen: '],
    ['Átirat', 'Az átirat betöltése…', 'Az átirat üres.', 'Az átiratot nem sikerült betölteni.'],
  ],
  bg: [
    ['Бележки към епизода', 'Няма бележки за този епизод.', 'Страница на епизода', 'За подкаста', 'Покажи по-малко', 'Слушай от '],
    ['Транскрипция', 'Транскрипцията се зарежда…', 'Транскрипцията е празна.', 'Транскрипцията не можа да се зареди.'],
  ],
  lv: [
    ['Epizodes piezīmes', 'Šai epizodei nav piezīmju.', 'Epizodes lapa', 'Par aplādi', 'Rādīt mazāk', 'Klausīties no '],
    ['Atšifrējums', 'Ielādē atšifrējumu…', 'Atšifrējums ir tukšs.', 'Neizdevās ielādēt atšifrējumu.'],
  ],
  ur: [
    ['قسط کے نوٹس', 'اس قسط کے لیے کوئی نوٹس نہیں۔', 'قسط کا صفحہ', 'پوڈکاسٹ کے بارے میں', 'کم دکھائیں', 'یہاں سے سنیں: '],
    ['ٹرانسکرپٹ', 'ٹرانسکرپٹ لوڈ ہو رہا ہے…', 'ٹرانسکرپٹ خالی ہے۔', 'ٹرانسکرپٹ لوڈ نہیں ہو سکا۔'],
  ],
  nl: [
    ['Afleveringsnotities', 'Geen notities bij deze aflevering.', 'Pagina van de aflevering', 'Over de podcast', 'Minder tonen', 'Luisteren vanaf '],
    ['Transcript', 'Transcript laden…', 'Het transcript is leeg.', 'Het transcript kon niet worden geladen.'],
  ],
  bn: [
    ['পর্বের নোট', 'এই পর্বের কোনো নোট নেই।', 'পর্বের পাতা', 'পডকাস্ট সম্পর্কে', 'কম দেখান', 'এখান থেকে শুনুন: '],
    ['প্রতিলিপি', 'প্রতিলিপি লোড হচ্ছে…', 'প্রতিলিপিটি খালি।', 'প্রতিলিপি লোড করা যায়নি।'],
  ],
  it: [
    ['Note dell’episodio', 'Nessuna nota per questo episodio.', 'Pagina dell’episodio', 'Informazioni sul podcast', 'Mostra di meno', 'Ascolta da '],
    ['Trascrizione', 'Caricamento della trascrizione…', 'La trascrizione è vuota.', 'Impossibile caricare la trascrizione.'],
  ],
  sk: [
    ['Poznámky k epizóde', 'K tejto epizóde nie sú žiadne poznámky.', 'Stránka epizódy', 'O podcaste', 'Zobraziť menej', 'Počúvať od '],
    ['Prepis', 'Načítava sa prepis…', 'Prepis je prázdny.', 'Prepis sa nepodarilo načítať.'],
  ],
  ga: [
    ['Nótaí an eagráin', 'Níl aon nótaí don eagrán seo.', 'Leathanach an eagráin', 'Faoin bpodchraoladh', 'Taispeáin níos lú', 'Éist ó '],
    ['Tras-scríbhinn', 'An tras-scríbhinn á lódáil…', 'Tá an tras-scríbhinn folamh.', 'Níorbh fhéidir an tras-scríbhinn a lódáil.'],
  ],
  da: [
    ['Episodenoter', 'Ingen noter til denne episode.', 'Episodens side', 'Om podcasten', 'Vis mindre', 'Lyt fra '],
    ['Transskription', 'Indlæser transskriptionen…', 'Transskriptionen er tom.', 'Transskriptionen kunne ikke indlæses.'],
  ],
  hr: [
    ['Bilješke epizode', 'Za ovu epizodu nema bilježaka.', 'Stranica epizode', 'O podcastu', 'Prikaži manje', 'Slušaj od '],
    ['Transkript', 'Učitavanje transkripta…', 'Transkript je prazan.', 'Transkript nije moguće učitati.'],
  ],
  fi: [
    ['Jakson muistiinpanot', 'Tällä jaksolla ei ole muistiinpanoja.', 'Jakson sivu', 'Tietoa podcastista', 'Näytä vähemmän', 'Kuuntele kohdasta '],
    ['Litterointi', 'Ladataan litterointia…', 'Litterointi on tyhjä.', 'Litterointia ei voitu ladata.'],
  ],
  es: [
    ['Notas del episodio', 'No hay notas para este episodio.', 'Página del episodio', 'Acerca del pódcast', 'Mostrar menos', 'Escuchar desde '],
    ['Transcripción', 'Cargando la transcripción…', 'La transcripción está vacía.', 'No se pudo cargar la transcripción.'],
  ],
  sl: [
    ['Opombe epizode', 'Za to epizodo ni opomb.', 'Stran epizode', 'O podkastu', 'Pokaži manj', 'Poslušaj od '],
    ['Prepis', 'Nalaganje prepisa…', 'Prepis je prazen.', 'Prepisa ni bilo mogoče naložiti.'],
  ],
  hi: [
    ['एपिसोड के नोट्स', 'इस एपिसोड के लिए कोई नोट्स नहीं हैं।', 'एपिसोड का पेज', 'पॉडकास्ट के बारे में', 'कम दिखाएँ', 'यहाँ से सुनें: '],
    ['ट्रांसक्रिप्ट', 'ट्रांसक्रिप्ट लोड हो रहा है…', 'ट्रांसक्रिप्ट खाली है।', 'ट्रांसक्रिप्ट लोड नहीं हो सका।'],
  ],
  pl: [
    ['Notatki do odcinka', 'Brak notatek do tego odcinka.', 'Strona odcinka', 'O podcaście', 'Pokaż mniej', 'Słuchaj od '],
    ['Transkrypcja', 'Wczytywanie transkrypcji…', 'Transkrypcja jest pusta.', 'Nie udało się wczytać transkrypcji.'],
  ],
  ar: [
    ['ملاحظات الحلقة', 'لا توجد ملاحظات لهذه الحلقة.', 'صفحة الحلقة', 'عن البودكاست', 'عرض أقل', 'الاستماع من '],
    ['النص المكتوب', 'جارٍ تحميل النص المكتوب…', 'النص المكتوب فارغ.', 'تعذّر تحميل النص المكتوب.'],
  ],
  ro: [
    ['Notele episodului', 'Nu există note pentru acest episod.', 'Pagina episodului', 'Despre podcast', 'Afișează mai puțin', 'Ascultă de la '],
    ['Transcriere', 'Se încarcă transcrierea…', 'Transcrierea este goală.', 'Transcrierea nu a putut fi încărcată.'],
  ],
  et: [
    ['Episoodi märkmed', 'Selle episoodi kohta märkmeid pole.', 'Episoodi leht', 'Taskuhäälingust', 'Näita vähem', 'Kuula alates '],
    ['Transkriptsioon', 'Transkriptsiooni laadimine…', 'Transkriptsioon on tühi.', 'Transkriptsiooni ei õnnestunud laadida.'],
  ],
});
