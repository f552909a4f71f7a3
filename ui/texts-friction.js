// Texts of the library's helps: dead feeds, refresh and import reports, download
// and bookmark messages, and the names the page gives its controls.
'use strict';

I18n.extend('friction', [
  ['Remover subscrição', 'Remover a subscrição deste podcast? Os episódios já guardados ficam na biblioteca.', 'A atualizar…', 'A atualizar o RSS…', 'RSS atualizado: sem episódios novos.', 'RSS atualizado: 1 episódio novo.', 'RSS atualizado: ', ' episódios novos.', 'Por atualizar: ', 'Podcasts por atualizar'],
  ['Importação de OPML', 'já subscritas: ', 'sem HTTPS: ', 'sem endereço de feed: ', 'repetidas no ficheiro: ', 'inválidas: ', '1 entrada ignorada', ' entradas ignoradas'],
  ['Download concluído: ', 'Download falhou: ', 'Marcador guardado: '],
], {
  mt: [
    ['Neħħi l-abbonament', 'Tneħħi l-abbonament għal dan il-podcast? L-episodji diġà salvati jibqgħu fil-librerija.', 'Qed jiġġedded…', 'Qed jiġġedded l-RSS…', 'RSS aġġornat: l-ebda episodju ġdid.', 'RSS aġġornat: episodju ġdid wieħed.', 'RSS aġġornat: ', ' episodji ġodda.', 'Mhux aġġornati: ', 'Podcasts mhux aġġornati'],
    ['Importazzjoni tal-OPML', 'diġà abbonati: ', 'mingħajr HTTPS: ', 'mingħajr indirizz tal-feed: ', 'ripetuti fil-fajl: ', 'invalidi: ', 'Entrata waħda maqbuża', ' entrati maqbuża'],
    ['Download lest: ', 'Id-download falla: ', 'Bookmark salvat: '],
  ],
  'zh-Hans': [
    ['取消订阅', '取消订阅此播客？已保存的单集仍保留在资料库中。', '正在刷新…', '正在刷新 RSS…', 'RSS 已刷新：没有新单集。', 'RSS 已刷新：1 个新单集。', 'RSS 已刷新：', ' 个新单集。', '未刷新：', '未刷新的播客'],
    ['OPML 导入', '已订阅：', '非 HTTPS：', '无订阅源地址：', '文件中重复：', '无效：', '跳过 1 个条目', ' 个条目被跳过'],
    ['下载完成：', '下载失败：', '书签已保存：'],
  ],
  de: [
    ['Abo entfernen', 'Das Abo dieses Podcasts entfernen? Bereits gespeicherte Folgen bleiben in der Bibliothek.', 'Wird aktualisiert…', 'RSS wird aktualisiert…', 'RSS aktualisiert: keine neuen Folgen.', 'RSS aktualisiert: 1 neue Folge.', 'RSS aktualisiert: ', ' neue Folgen.', 'Nicht aktualisiert: ', 'Nicht aktualisierte Podcasts'],
    ['OPML-Import', 'bereits abonniert: ', 'ohne HTTPS: ', 'ohne Feed-Adresse: ', 'doppelt in der Datei: ', 'ungültig: ', '1 Eintrag übersprungen', ' Einträge übersprungen'],
    ['Download abgeschlossen: ', 'Download fehlgeschlagen: ', 'Lesezeichen gespeichert: '],
  ],
  fr: [
    ['Se désabonner', 'Se désabonner de ce podcast ? Les épisodes déjà enregistrés restent dans la bibliothèque.', 'Actualisation…', 'Actualisation du flux RSS…', 'RSS actualisé : aucun nouvel épisode.', 'RSS actualisé : 1 nouvel épisode.', 'RSS actualisé : ', ' nouveaux épisodes.', 'Non actualisés : ', 'Podcasts non actualisés'],
    ['Importation OPML', 'déjà abonnés : ', 'sans HTTPS : ', 'sans adresse de flux : ', 'en double dans le fichier : ', 'invalides : ', '1 entrée ignorée', ' entrées ignorées'],
    ['Téléchargement terminé : ', 'Échec du téléchargement : ', 'Signet enregistré : '],
  ],
  id: [
    ['Hapus langganan', 'Hapus langganan podcast ini? Episode yang sudah disimpan tetap ada di pustaka.', 'Menyegarkan…', 'Menyegarkan RSS…', 'RSS diperbarui: tidak ada episode baru.', 'RSS diperbarui: 1 episode baru.', 'RSS diperbarui: ', ' episode baru.', 'Tidak diperbarui: ', 'Podcast yang tidak diperbarui'],
    ['Impor OPML', 'sudah berlangganan: ', 'tanpa HTTPS: ', 'tanpa alamat feed: ', 'berulang dalam file: ', 'tidak valid: ', '1 entri dilewati', ' entri dilewati'],
    ['Unduhan selesai: ', 'Unduhan gagal: ', 'Penanda disimpan: '],
  ],
  sv: [
    ['Avsluta prenumeration', 'Avsluta prenumerationen på den här podden? Avsnitt som redan sparats finns kvar i biblioteket.', 'Uppdaterar…', 'Uppdaterar RSS…', 'RSS uppdaterat: inga nya avsnitt.', 'RSS uppdaterat: 1 nytt avsnitt.', 'RSS uppdaterat: ', ' nya avsnitt.', 'Inte uppdaterade: ', 'Poddar som inte uppdaterades'],
    ['OPML-import', 'redan prenumererade: ', 'utan HTTPS: ', 'utan flödesadress: ', 'dubbletter i filen: ', 'ogiltiga: ', '1 post hoppades över', ' poster hoppades över'],
    ['Nedladdning klar: ', 'Nedladdningen misslyckades: ', 'Bokmärke sparat: '],
  ],
  en: [
    ['Remove subscription', 'Remove the subscription to this podcast? Episodes already saved stay in the library.', 'Refreshing…', 'Refreshing the RSS feed…', 'RSS refreshed: no new episodes.', 'RSS refreshed: 1 new episode.', 'RSS refreshed: ', ' new episodes.', 'Not refreshed: ', 'Podcasts not refreshed'],
    ['OPML import', 'already subscribed: ', 'not HTTPS: ', 'no feed address: ', 'repeated in the file: ', 'invalid: ', '1 entry skipped', ' entries skipped'],
    ['Download finished: ', 'Download failed: ', 'Bookmark saved: '],
  ],
  lt: [
    ['Atšaukti prenumeratą', 'Atšaukti šio podkasto prenumeratą? Jau išsaugoti epizodai liks bibliotekoje.', 'Atnaujinama…', 'Atnaujinamas RSS…', 'RSS atnaujintas: naujų epizodų nėra.', 'RSS atnaujintas: 1 naujas epizodas.', 'RSS atnaujintas: ', ' nauji epizodai.', 'Neatnaujinta: ', 'Neatnaujinti podkastai'],
    ['OPML importas', 'jau prenumeruojami: ', 'be HTTPS: ', 'be sklaidos kanalo adreso: ', 'pasikartojantys faile: ', 'netinkami: ', 'Praleistas 1 įrašas', ' įrašai praleisti'],
    ['Atsisiuntimas baigtas: ', 'Atsisiuntimas nepavyko: ', 'Žymė išsaugota: '],
  ],
  el: [
    ['Κατάργηση συνδρομής', 'Κατάργηση της συνδρομής σε αυτό το podcast; Τα επεισόδια που έχουν ήδη αποθηκευτεί μένουν στη βιβλιοθήκη.', 'Ανανέωση…', 'Ανανέωση του RSS…', 'Το RSS ανανεώθηκε: κανένα νέο επεισόδιο.', 'Το RSS ανανεώθηκε: 1 νέο επεισόδιο.', 'Το RSS ανανεώθηκε: ', ' νέα επεισόδια.', 'Δεν ανανεώθηκαν: ', 'Podcast που δεν ανανεώθηκαν'],
    ['Εισαγωγή OPML', 'ήδη συνδρομές: ', 'χωρίς HTTPS: ', 'χωρίς διεύθυνση ροής: ', 'διπλότυπα στο αρχείο: ', 'μη έγκυρα: ', '1 καταχώριση παραλείφθηκε', ' καταχωρίσεις παραλείφθηκαν'],
    ['Η λήψη ολοκληρώθηκε: ', 'Η λήψη απέτυχε: ', 'Ο σελιδοδείκτης αποθηκεύτηκε: '],
  ],
  cs: [
    ['Zrušit odběr', 'Zrušit odběr tohoto podcastu? Již uložené epizody zůstanou v knihovně.', 'Obnovuje se…', 'Obnovuje se RSS…', 'RSS obnoveno: žádné nové epizody.', 'RSS obnoveno: 1 nová epizoda.', 'RSS obnoveno: ', ' nových epizod.', 'Neobnoveno: ', 'Neobnovené podcasty'],
    ['Import OPML', 'již odebírané: ', 'bez HTTPS: ', 'bez adresy kanálu: ', 'opakované v souboru: ', 'neplatné: ', '1 položka přeskočena', ' položek přeskočeno'],
    ['Stahování dokončeno: ', 'Stahování selhalo: ', 'Záložka uložena: '],
  ],
  hu: [
    ['Feliratkozás törlése', 'Törlöd a feliratkozást erre a podcastra? A már mentett epizódok a könyvtárban maradnak.', 'Frissítés…', 'Az RSS frissítése…', 'RSS frissítve: nincs új epizód.', 'RSS frissítve: 1 új epizód.', 'RSS frissítve: ', ' új epizód.', 'Nem frissült: ', 'Nem frissült podcastok'],
    ['OPML importálása', 'már feliratkozott: ', 'HTTPS nélkül: ', 'hírcsatornacím nélkül: ', 'ismétlődő a fájlban: ', 'érvénytelen: ', '1 bejegyzés kihagyva', ' bejegyzés kihagyva'],
    ['A letöltés kész: ', 'A letöltés nem sikerült: ', 'Könyvjelző mentve: '],
  ],
  bg: [
    ['Премахване на абонамента', 'Да се премахне ли абонаментът за този подкаст? Вече запазените епизоди остават в библиотеката.', 'Обновяване…', 'Обновяване на RSS…', 'RSS е обновен: няма нови епизоди.', 'RSS е обновен: 1 нов епизод.', 'RSS е обновен: ', ' нови епизода.', 'Необновени: ', 'Необновени подкасти'],
    ['Импортиране на OPML', 'вече абонирани: ', 'без HTTPS: ', 'без адрес на емисия: ', 'повторени във файла: ', 'невалидни: ', '1 пропуснат запис', ' пропуснати записа'],
    ['Изтеглянето завърши: ', 'Изтеглянето не успя: ', 'Отметката е запазена: '],
  ],
  lv: [
    ['Atcelt abonementu', 'Atcelt šī aplādes abonementu? Jau saglabātās epizodes paliek bibliotēkā.', 'Atsvaidzina…', 'Atsvaidzina RSS…', 'RSS atsvaidzināts: jaunu epizožu nav.', 'RSS atsvaidzināts: 1 jauna epizode.', 'RSS atsvaidzināts: ', ' jaunas epizodes.', 'Nav atsvaidzināti: ', 'Neatsvaidzinātās aplādes'],
    ['OPML imports', 'jau abonēti: ', 'bez HTTPS: ', 'bez plūsmas adreses: ', 'atkārtoti failā: ', 'nederīgi: ', 'Izlaists 1 ieraksts', ' ieraksti izlaisti'],
    ['Lejupielāde pabeigta: ', 'Lejupielāde neizdevās: ', 'Grāmatzīme saglabāta: '],
  ],
  ur: [
    ['سبسکرپشن ختم کریں', 'اس پوڈکاسٹ کی سبسکرپشن ختم کریں؟ پہلے سے محفوظ اقساط لائبریری میں رہیں گی۔', 'تازہ ہو رہا ہے…', 'RSS تازہ ہو رہا ہے…', 'RSS تازہ ہو گیا: کوئی نئی قسط نہیں۔', 'RSS تازہ ہو گیا: 1 نئی قسط۔', 'RSS تازہ ہو گیا: ', ' نئی اقساط۔', 'تازہ نہیں ہوئے: ', 'پوڈکاسٹ جو تازہ نہیں ہوئے'],
    ['OPML درآمد', 'پہلے سے سبسکرائب: ', 'HTTPS کے بغیر: ', 'فیڈ پتے کے بغیر: ', 'فائل میں دہرائے گئے: ', 'غلط: ', '1 اندراج چھوڑ دیا گیا', ' اندراجات چھوڑ دیے گئے'],
    ['ڈاؤن لوڈ مکمل: ', 'ڈاؤن لوڈ ناکام: ', 'بُک مارک محفوظ: '],
  ],
  nl: [
    ['Abonnement opzeggen', 'Het abonnement op deze podcast opzeggen? Al opgeslagen afleveringen blijven in de bibliotheek.', 'Bezig met vernieuwen…', 'RSS wordt vernieuwd…', 'RSS vernieuwd: geen nieuwe afleveringen.', 'RSS vernieuwd: 1 nieuwe aflevering.', 'RSS vernieuwd: ', ' nieuwe afleveringen.', 'Niet vernieuwd: ', 'Niet vernieuwde podcasts'],
    ['OPML-import', 'al geabonneerd: ', 'zonder HTTPS: ', 'zonder feedadres: ', 'dubbel in het bestand: ', 'ongeldig: ', '1 item overgeslagen', ' items overgeslagen'],
    ['Download voltooid: ', 'Download mislukt: ', 'Bladwijzer opgeslagen: '],
  ],
  bn: [
    ['সাবস্ক্রিপশন সরান', 'এই পডকাস্টের সাবস্ক্রিপশন সরাবেন? আগে থেকে সংরক্ষিত পর্বগুলো লাইব্রেরিতে থাকবে।', 'রিফ্রেশ হচ্ছে…', 'RSS রিফ্রেশ হচ্ছে…', 'RSS রিফ্রেশ হয়েছে: কোনো নতুন পর্ব নেই।', 'RSS রিফ্রেশ হয়েছে: 1টি নতুন পর্ব।', 'RSS রিফ্রেশ হয়েছে: ', ' নতুন পর্ব।', 'রিফ্রেশ হয়নি: ', 'যে পডকাস্টগুলো রিফ্রেশ হয়নি'],
    ['OPML আমদানি', 'ইতিমধ্যে সাবস্ক্রাইব করা: ', 'HTTPS ছাড়া: ', 'ফিড ঠিকানা ছাড়া: ', 'ফাইলে পুনরাবৃত্ত: ', 'অবৈধ: ', '1টি এন্ট্রি বাদ দেওয়া হয়েছে', ' এন্ট্রি বাদ দেওয়া হয়েছে'],
    ['ডাউনলোড সম্পন্ন: ', 'ডাউনলোড ব্যর্থ: ', 'বুকমার্ক সংরক্ষিত: '],
  ],
  it: [
    ['Annulla iscrizione', "Annullare l'iscrizione a questo podcast? Gli episodi già salvati restano nella libreria.", 'Aggiornamento…', 'Aggiornamento del feed RSS…', 'RSS aggiornato: nessun nuovo episodio.', 'RSS aggiornato: 1 nuovo episodio.', 'RSS aggiornato: ', ' nuovi episodi.', 'Non aggiornati: ', 'Podcast non aggiornati'],
    ['Importazione OPML', 'già iscritti: ', 'senza HTTPS: ', 'senza indirizzo del feed: ', 'ripetuti nel file: ', 'non validi: ', '1 voce ignorata', ' voci ignorate'],
    ['Download completato: ', 'Download non riuscito: ', 'Segnalibro salvato: '],
  ],
  sk: [
    ['Zrušiť odber', 'Zrušiť odber tohto podcastu? Už uložené epizódy zostanú v knižnici.', 'Obnovuje sa…', 'Obnovuje sa RSS…', 'RSS obnovené: žiadne nové epizódy.', 'RSS obnovené: 1 nová epizóda.', 'RSS obnovené: ', ' nových epizód.', 'Neobnovené: ', 'Neobnovené podcasty'],
    ['Import OPML', 'už odoberané: ', 'bez HTTPS: ', 'bez adresy kanála: ', 'opakované v súbore: ', 'neplatné: ', '1 položka preskočená', ' položiek preskočených'],
    ['Sťahovanie dokončené: ', 'Sťahovanie zlyhalo: ', 'Záložka uložená: '],
  ],
  ga: [
    ['Bain an síntiús', 'An síntiús leis an bpodchraoladh seo a bhaint? Fanfaidh eipeasóidí atá sábháilte cheana sa leabharlann.', 'Á athnuachan…', 'An RSS á athnuachan…', 'RSS athnuaite: gan eipeasóid nua.', 'RSS athnuaite: 1 eipeasóid nua.', 'RSS athnuaite: ', ' eipeasóid nua.', 'Gan athnuachan: ', 'Podchraoltaí nár athnuadh'],
    ['Iompórtáil OPML', 'liostáilte cheana: ', 'gan HTTPS: ', 'gan seoladh fotha: ', 'athdhéanta sa chomhad: ', 'neamhbhailí: ', '1 iontráil scipeáilte', ' iontráil scipeáilte'],
    ['Íoslódáil críochnaithe: ', 'Theip ar an íoslódáil: ', 'Leabharmharc sábháilte: '],
  ],
  da: [
    ['Afmeld abonnement', 'Afmeld abonnementet på denne podcast? Afsnit, der allerede er gemt, bliver i biblioteket.', 'Opdaterer…', 'Opdaterer RSS…', 'RSS opdateret: ingen nye afsnit.', 'RSS opdateret: 1 nyt afsnit.', 'RSS opdateret: ', ' nye afsnit.', 'Ikke opdateret: ', 'Podcasts, der ikke blev opdateret'],
    ['OPML-import', 'abonnerer allerede: ', 'uden HTTPS: ', 'uden feedadresse: ', 'gentaget i filen: ', 'ugyldige: ', '1 post sprunget over', ' poster sprunget over'],
    ['Download færdig: ', 'Download mislykkedes: ', 'Bogmærke gemt: '],
  ],
  hr: [
    ['Otkaži pretplatu', 'Otkazati pretplatu na ovaj podcast? Već spremljene epizode ostaju u biblioteci.', 'Osvježavanje…', 'Osvježavanje RSS-a…', 'RSS osvježen: nema novih epizoda.', 'RSS osvježen: 1 nova epizoda.', 'RSS osvježen: ', ' novih epizoda.', 'Nije osvježeno: ', 'Podcasti koji nisu osvježeni'],
    ['Uvoz OPML-a', 'već pretplaćeni: ', 'bez HTTPS-a: ', 'bez adrese feeda: ', 'ponovljeni u datoteci: ', 'nevaljani: ', '1 stavka preskočena', ' stavki preskočeno'],
    ['Preuzimanje dovršeno: ', 'Preuzimanje nije uspjelo: ', 'Knjižna oznaka spremljena: '],
  ],
  fi: [
    ['Peru tilaus', 'Perutaanko tämän podcastin tilaus? Jo tallennetut jaksot jäävät kirjastoon.', 'Päivitetään…', 'Päivitetään RSS-syötettä…', 'RSS päivitetty: ei uusia jaksoja.', 'RSS päivitetty: 1 uusi jakso.', 'RSS päivitetty: ', ' uutta jaksoa.', 'Ei päivitetty: ', 'Podcastit, joita ei päivitetty'],
    ['OPML-tuonti', 'jo tilattu: ', 'ilman HTTPS:ää: ', 'ilman syötteen osoitetta: ', 'toistettu tiedostossa: ', 'virheellisiä: ', '1 kohta ohitettu', ' kohtaa ohitettu'],
    ['Lataus valmis: ', 'Lataus epäonnistui: ', 'Kirjanmerkki tallennettu: '],
  ],
  es: [
    ['Cancelar suscripción', '¿Cancelar la suscripción a este pódcast? Los episodios ya guardados se quedan en la biblioteca.', 'Actualizando…', 'Actualizando el RSS…', 'RSS actualizado: no hay episodios nuevos.', 'RSS actualizado: 1 episodio nuevo.', 'RSS actualizado: ', ' episodios nuevos.', 'Sin actualizar: ', 'Pódcasts sin actualizar'],
    ['Importación de OPML', 'ya suscritas: ', 'sin HTTPS: ', 'sin dirección de feed: ', 'repetidas en el archivo: ', 'no válidas: ', '1 entrada omitida', ' entradas omitidas'],
    ['Descarga completada: ', 'Error en la descarga: ', 'Marcador guardado: '],
  ],
  sl: [
    ['Prekliči naročnino', 'Želite preklicati naročnino na ta podkast? Že shranjene epizode ostanejo v knjižnici.', 'Osveževanje…', 'Osveževanje RSS…', 'RSS osvežen: ni novih epizod.', 'RSS osvežen: 1 nova epizoda.', 'RSS osvežen: ', ' novih epizod.', 'Ni osveženo: ', 'Neosveženi podkasti'],
    ['Uvoz OPML', 'že naročeni: ', 'brez HTTPS: ', 'brez naslova vira: ', 'ponovljeni v datoteki: ', 'neveljavni: ', '1 vnos preskočen', ' vnosov preskočenih'],
    ['Prenos končan: ', 'Prenos ni uspel: ', 'Zaznamek shranjen: '],
  ],
  hi: [
    ['सदस्यता हटाएँ', 'इस पॉडकास्ट की सदस्यता हटाएँ? पहले से सहेजे गए एपिसोड लाइब्रेरी में रहेंगे।', 'रीफ़्रेश हो रहा है…', 'RSS रीफ़्रेश हो रहा है…', 'RSS रीफ़्रेश हुआ: कोई नया एपिसोड नहीं।', 'RSS रीफ़्रेश हुआ: 1 नया एपिसोड।', 'RSS रीफ़्रेश हुआ: ', ' नए एपिसोड।', 'रीफ़्रेश नहीं हुए: ', 'जो पॉडकास्ट रीफ़्रेश नहीं हुए'],
    ['OPML आयात', 'पहले से सदस्यता: ', 'HTTPS के बिना: ', 'फ़ीड पते के बिना: ', 'फ़ाइल में दोहराए गए: ', 'अमान्य: ', '1 प्रविष्टि छोड़ी गई', ' प्रविष्टियाँ छोड़ी गईं'],
    ['डाउनलोड पूरा: ', 'डाउनलोड विफल: ', 'बुकमार्क सहेजा गया: '],
  ],
  pl: [
    ['Anuluj subskrypcję', 'Anulować subskrypcję tego podcastu? Już zapisane odcinki pozostaną w bibliotece.', 'Odświeżanie…', 'Odświeżanie RSS…', 'RSS odświeżony: brak nowych odcinków.', 'RSS odświeżony: 1 nowy odcinek.', 'RSS odświeżony: ', ' nowych odcinków.', 'Nieodświeżone: ', 'Nieodświeżone podcasty'],
    ['Import OPML', 'już subskrybowane: ', 'bez HTTPS: ', 'bez adresu kanału: ', 'powtórzone w pliku: ', 'nieprawidłowe: ', '1 pominięty wpis', ' pominiętych wpisów'],
    ['Pobieranie zakończone: ', 'Pobieranie nie powiodło się: ', 'Zakładka zapisana: '],
  ],
  ar: [
    ['إلغاء الاشتراك', 'إلغاء الاشتراك في هذا البودكاست؟ تبقى الحلقات المحفوظة مسبقًا في المكتبة.', 'جارٍ التحديث…', 'جارٍ تحديث RSS…', 'تم تحديث RSS: لا حلقات جديدة.', 'تم تحديث RSS: حلقة جديدة واحدة.', 'تم تحديث RSS: ', ' حلقات جديدة.', 'لم تُحدَّث: ', 'بودكاستات لم تُحدَّث'],
    ['استيراد OPML', 'مشترك فيها مسبقًا: ', 'بلا HTTPS: ', 'بلا عنوان خلاصة: ', 'مكررة في الملف: ', 'غير صالحة: ', 'تم تخطي إدخال واحد', ' إدخالات تم تخطيها'],
    ['اكتمل التنزيل: ', 'فشل التنزيل: ', 'تم حفظ الإشارة المرجعية: '],
  ],
  ro: [
    ['Anulează abonamentul', 'Anulezi abonamentul la acest podcast? Episoadele deja salvate rămân în bibliotecă.', 'Se actualizează…', 'Se actualizează RSS-ul…', 'RSS actualizat: niciun episod nou.', 'RSS actualizat: 1 episod nou.', 'RSS actualizat: ', ' episoade noi.', 'Neactualizate: ', 'Podcasturi neactualizate'],
    ['Import OPML', 'deja abonate: ', 'fără HTTPS: ', 'fără adresă de flux: ', 'repetate în fișier: ', 'nevalide: ', '1 intrare omisă', ' intrări omise'],
    ['Descărcare finalizată: ', 'Descărcarea a eșuat: ', 'Marcaj salvat: '],
  ],
  et: [
    ['Tühista tellimus', 'Kas tühistada selle taskuhäälingu tellimus? Juba salvestatud osad jäävad kogusse.', 'Värskendamine…', 'RSS-i värskendamine…', 'RSS värskendatud: uusi osi pole.', 'RSS värskendatud: 1 uus osa.', 'RSS värskendatud: ', ' uut osa.', 'Värskendamata: ', 'Värskendamata taskuhäälingud'],
    ['OPML-i import', 'juba tellitud: ', 'ilma HTTPS-ita: ', 'ilma voo aadressita: ', 'failis korduvad: ', 'vigased: ', '1 kirje jäeti vahele', ' kirjet jäeti vahele'],
    ['Allalaadimine lõpetatud: ', 'Allalaadimine ebaõnnestus: ', 'Järjehoidja salvestatud: '],
  ],
});
