// Texts of the episode rows' own buttons and of the podcast page's batch actions.
'use strict';

I18n.extend('rows', [
  [ // row buttons
    'Descarregar', 'Marcar como ouvido', 'Episódio marcado como ouvido.',
  ],
  [ // podcast page
    'Descarregar todos', 'Marcar todos como ouvidos', 'Marcar todos os episódios deste podcast como ouvidos?',
    ' downloads colocados em fila.', ' episódios marcados como ouvidos.',
    'Todos os episódios por ouvir já estão descarregados.', 'Todos os episódios já estão marcados como ouvidos.',
  ],
], {
  mt: [
    ['Niżżel', 'Immarka bħala mismugħ', 'L-episodju ġie mmarkat bħala mismugħ.'],
    ['Niżżel kollox', 'Immarka kollox bħala mismugħ', 'Timmarka l-episodji kollha ta’ dan il-podcast bħala mismugħa?',
      ' tniżżiliet tqiegħdu fil-kju.', ' episodji ġew immarkati bħala mismugħa.',
      'L-episodji kollha biex tisma’ diġà tniżżlu.', 'L-episodji kollha diġà huma mmarkati bħala mismugħa.'],
  ],
  'zh-Hans': [
    ['下载', '标记为已听', '单集已标记为已听。'],
    ['全部下载', '全部标记为已听', '将此播客的所有单集标记为已听？',
      ' 个下载已加入队列。', ' 个单集已标记为已听。',
      '所有未听单集均已下载。', '所有单集均已标记为已听。'],
  ],
  de: [
    ['Herunterladen', 'Als gehört markieren', 'Folge als gehört markiert.'],
    ['Alle herunterladen', 'Alle als gehört markieren', 'Alle Folgen dieses Podcasts als gehört markieren?',
      ' Downloads eingereiht.', ' Folgen als gehört markiert.',
      'Alle ungehörten Folgen sind bereits heruntergeladen.', 'Alle Folgen sind bereits als gehört markiert.'],
  ],
  fr: [
    ['Télécharger', 'Marquer comme écouté', 'Épisode marqué comme écouté.'],
    ['Tout télécharger', 'Tout marquer comme écouté', 'Marquer tous les épisodes de ce podcast comme écoutés ?',
      ' téléchargements mis en file.', ' épisodes marqués comme écoutés.',
      'Tous les épisodes à écouter sont déjà téléchargés.', 'Tous les épisodes sont déjà marqués comme écoutés.'],
  ],
  id: [
    ['Unduh', 'Tandai sudah didengar', 'Episode ditandai sudah didengar.'],
    ['Unduh semua', 'Tandai semua sudah didengar', 'Tandai semua episode podcast ini sudah didengar?',
      ' unduhan dimasukkan ke antrean.', ' episode ditandai sudah didengar.',
      'Semua episode yang belum didengar sudah diunduh.', 'Semua episode sudah ditandai sudah didengar.'],
  ],
  sv: [
    ['Ladda ned', 'Markera som hört', 'Avsnittet har markerats som hört.'],
    ['Ladda ned alla', 'Markera alla som hörda', 'Markera alla avsnitt av den här podcasten som hörda?',
      ' nedladdningar har köats.', ' avsnitt har markerats som hörda.',
      'Alla ohörda avsnitt är redan nedladdade.', 'Alla avsnitt är redan markerade som hörda.'],
  ],
  en: [
    ['Download', 'Mark as played', 'Episode marked as played.'],
    ['Download all', 'Mark all as played', 'Mark every episode of this podcast as played?',
      ' downloads queued.', ' episodes marked as played.',
      'Every unplayed episode is already downloaded.', 'Every episode is already marked as played.'],
  ],
  lt: [
    ['Atsisiųsti', 'Pažymėti kaip išklausytą', 'Epizodas pažymėtas kaip išklausytas.'],
    ['Atsisiųsti visus', 'Pažymėti visus kaip išklausytus', 'Pažymėti visus šios tinklalaidės epizodus kaip išklausytus?',
      ' atsisiuntimai įtraukti į eilę.', ' epizodai pažymėti kaip išklausyti.',
      'Visi neklausyti epizodai jau atsisiųsti.', 'Visi epizodai jau pažymėti kaip išklausyti.'],
  ],
  el: [
    ['Λήψη', 'Σήμανση ως ακουσμένο', 'Το επεισόδιο σημάνθηκε ως ακουσμένο.'],
    ['Λήψη όλων', 'Σήμανση όλων ως ακουσμένα', 'Να σημανθούν όλα τα επεισόδια αυτού του podcast ως ακουσμένα;',
      ' λήψεις μπήκαν στην ουρά.', ' επεισόδια σημάνθηκαν ως ακουσμένα.',
      'Όλα τα επεισόδια προς ακρόαση έχουν ήδη ληφθεί.', 'Όλα τα επεισόδια έχουν ήδη σημανθεί ως ακουσμένα.'],
  ],
  cs: [
    ['Stáhnout', 'Označit jako poslechnuté', 'Epizoda označena jako poslechnutá.'],
    ['Stáhnout vše', 'Označit vše jako poslechnuté', 'Označit všechny epizody tohoto podcastu jako poslechnuté?',
      ' stahování zařazeno do fronty.', ' epizod označeno jako poslechnuté.',
      'Všechny neposlechnuté epizody jsou už stažené.', 'Všechny epizody jsou už označené jako poslechnuté.'],
  ],
  hu: [
    ['Letöltés', 'Megjelölés meghallgatottként', 'Az epizód meghallgatottként megjelölve.'],
    ['Összes letöltése', 'Összes megjelölése meghallgatottként', 'Megjelölöd a podcast összes epizódját meghallgatottként?',
      ' letöltés sorba állítva.', ' epizód meghallgatottként megjelölve.',
      'Minden meghallgatásra váró epizód már le van töltve.', 'Már minden epizód meghallgatottként van megjelölve.'],
  ],
  bg: [
    ['Изтегли', 'Маркирай като изслушан', 'Епизодът е маркиран като изслушан.'],
    ['Изтегли всички', 'Маркирай всички като изслушани', 'Да се маркират ли всички епизоди на този подкаст като изслушани?',
      ' изтегляния са добавени в опашката.', ' епизода са маркирани като изслушани.',
      'Всички епизоди за слушане вече са изтеглени.', 'Всички епизоди вече са маркирани като изслушани.'],
  ],
  lv: [
    ['Lejupielādēt', 'Atzīmēt kā noklausītu', 'Epizode atzīmēta kā noklausīta.'],
    ['Lejupielādēt visas', 'Atzīmēt visas kā noklausītas', 'Atzīmēt visas šīs aplādes epizodes kā noklausītas?',
      ' lejupielādes ieliktas rindā.', ' epizodes atzīmētas kā noklausītas.',
      'Visas nenoklausītās epizodes jau ir lejupielādētas.', 'Visas epizodes jau ir atzīmētas kā noklausītas.'],
  ],
  ur: [
    ['ڈاؤن لوڈ کریں', 'سنی ہوئی کے طور پر نشان لگائیں', 'قسط کو سنی ہوئی کے طور پر نشان زد کر دیا گیا۔'],
    ['سب ڈاؤن لوڈ کریں', 'سب کو سنی ہوئی کے طور پر نشان لگائیں', 'اس پوڈکاسٹ کی تمام اقساط کو سنی ہوئی کے طور پر نشان لگائیں؟',
      ' ڈاؤن لوڈ قطار میں لگا دیے گئے۔', ' اقساط کو سنی ہوئی کے طور پر نشان زد کر دیا گیا۔',
      'تمام نہ سنی ہوئی اقساط پہلے ہی ڈاؤن لوڈ ہو چکی ہیں۔', 'تمام اقساط پہلے ہی سنی ہوئی کے طور پر نشان زد ہیں۔'],
  ],
  nl: [
    ['Downloaden', 'Markeren als beluisterd', 'Aflevering gemarkeerd als beluisterd.'],
    ['Alles downloaden', 'Alles markeren als beluisterd', 'Alle afleveringen van deze podcast markeren als beluisterd?',
      ' downloads in de wachtrij gezet.', ' afleveringen gemarkeerd als beluisterd.',
      'Alle onbeluisterde afleveringen zijn al gedownload.', 'Alle afleveringen zijn al gemarkeerd als beluisterd.'],
  ],
  bn: [
    ['ডাউনলোড করুন', 'শোনা হিসেবে চিহ্নিত করুন', 'পর্বটি শোনা হিসেবে চিহ্নিত হয়েছে।'],
    ['সব ডাউনলোড করুন', 'সব শোনা হিসেবে চিহ্নিত করুন', 'এই পডকাস্টের সব পর্ব শোনা হিসেবে চিহ্নিত করবেন?',
      ' টি ডাউনলোড সারিতে রাখা হয়েছে।', ' টি পর্ব শোনা হিসেবে চিহ্নিত হয়েছে।',
      'না-শোনা সব পর্ব আগেই ডাউনলোড করা হয়েছে।', 'সব পর্ব আগেই শোনা হিসেবে চিহ্নিত।'],
  ],
  it: [
    ['Scarica', 'Segna come ascoltato', 'Episodio segnato come ascoltato.'],
    ['Scarica tutti', 'Segna tutti come ascoltati', 'Segnare tutti gli episodi di questo podcast come ascoltati?',
      ' download messi in coda.', ' episodi segnati come ascoltati.',
      'Tutti gli episodi da ascoltare sono già scaricati.', 'Tutti gli episodi sono già segnati come ascoltati.'],
  ],
  sk: [
    ['Stiahnuť', 'Označiť ako vypočuté', 'Epizóda bola označená ako vypočutá.'],
    ['Stiahnuť všetky', 'Označiť všetky ako vypočuté', 'Označiť všetky epizódy tohto podcastu ako vypočuté?',
      ' sťahovaní zaradených do poradia.', ' epizód označených ako vypočuté.',
      'Všetky epizódy na počúvanie sú už stiahnuté.', 'Všetky epizódy sú už označené ako vypočuté.'],
  ],
  ga: [
    ['Íoslódáil', 'Marcáil mar éiste', 'Marcáladh an eipeasóid mar éiste.'],
    ['Íoslódáil iad go léir', 'Marcáil iad go léir mar éiste', 'Gach eipeasóid den phodchraoladh seo a mharcáil mar éiste?',
      ' íoslódáil curtha sa scuaine.', ' eipeasóid marcáilte mar éiste.',
      'Tá gach eipeasóid gan éisteacht íoslódáilte cheana.', 'Tá gach eipeasóid marcáilte mar éiste cheana.'],
  ],
  da: [
    ['Download', 'Markér som hørt', 'Episoden er markeret som hørt.'],
    ['Download alle', 'Markér alle som hørt', 'Markér alle episoder af denne podcast som hørt?',
      ' downloads sat i kø.', ' episoder markeret som hørt.',
      'Alle ikke-hørte episoder er allerede downloadet.', 'Alle episoder er allerede markeret som hørt.'],
  ],
  hr: [
    ['Preuzmi', 'Označi kao preslušano', 'Epizoda je označena kao preslušana.'],
    ['Preuzmi sve', 'Označi sve kao preslušano', 'Označiti sve epizode ovog podcasta kao preslušane?',
      ' preuzimanja stavljeno u red.', ' epizoda označeno kao preslušano.',
      'Sve epizode za slušanje već su preuzete.', 'Sve su epizode već označene kao preslušane.'],
  ],
  fi: [
    ['Lataa', 'Merkitse kuunnelluksi', 'Jakso merkitty kuunnelluksi.'],
    ['Lataa kaikki', 'Merkitse kaikki kuunnelluiksi', 'Merkitäänkö kaikki tämän podcastin jaksot kuunnelluiksi?',
      ' latausta lisätty jonoon.', ' jaksoa merkitty kuunnelluiksi.',
      'Kaikki kuuntelemattomat jaksot on jo ladattu.', 'Kaikki jaksot on jo merkitty kuunnelluiksi.'],
  ],
  es: [
    ['Descargar', 'Marcar como escuchado', 'Episodio marcado como escuchado.'],
    ['Descargar todos', 'Marcar todos como escuchados', '¿Marcar todos los episodios de este podcast como escuchados?',
      ' descargas puestas en cola.', ' episodios marcados como escuchados.',
      'Todos los episodios por escuchar ya están descargados.', 'Todos los episodios ya están marcados como escuchados.'],
  ],
  sl: [
    ['Prenesi', 'Označi kot poslušano', 'Epizoda je označena kot poslušana.'],
    ['Prenesi vse', 'Označi vse kot poslušano', 'Označim vse epizode tega podcasta kot poslušane?',
      ' prenosov je v čakalni vrsti.', ' epizod je označenih kot poslušane.',
      'Vse epizode za poslušanje so že prenesene.', 'Vse epizode so že označene kot poslušane.'],
  ],
  hi: [
    ['डाउनलोड करें', 'सुना गया चिह्नित करें', 'एपिसोड सुना गया चिह्नित किया गया।'],
    ['सभी डाउनलोड करें', 'सभी को सुना गया चिह्नित करें', 'इस पॉडकास्ट के सभी एपिसोड सुने गए के रूप में चिह्नित करें?',
      ' डाउनलोड कतार में डाले गए।', ' एपिसोड सुने गए के रूप में चिह्नित किए गए।',
      'बिना सुने सभी एपिसोड पहले से डाउनलोड हैं।', 'सभी एपिसोड पहले से सुने गए के रूप में चिह्नित हैं।'],
  ],
  pl: [
    ['Pobierz', 'Oznacz jako wysłuchany', 'Odcinek oznaczono jako wysłuchany.'],
    ['Pobierz wszystkie', 'Oznacz wszystkie jako wysłuchane', 'Oznaczyć wszystkie odcinki tego podcastu jako wysłuchane?',
      ' pobrań dodano do kolejki.', ' odcinków oznaczono jako wysłuchane.',
      'Wszystkie odcinki do wysłuchania są już pobrane.', 'Wszystkie odcinki są już oznaczone jako wysłuchane.'],
  ],
  ar: [
    ['تنزيل', 'وضع علامة «تم الاستماع»', 'وُضعت على الحلقة علامة «تم الاستماع».'],
    ['تنزيل الكل', 'وضع علامة «تم الاستماع» على الكل', 'هل تريد وضع علامة «تم الاستماع» على كل حلقات هذا البودكاست؟',
      ' تنزيلات أُضيفت إلى قائمة الانتظار.', ' حلقات وُضعت عليها علامة «تم الاستماع».',
      'كل الحلقات التي لم يُستمع إليها منزّلة بالفعل.', 'كل الحلقات عليها علامة «تم الاستماع» بالفعل.'],
  ],
  ro: [
    ['Descarcă', 'Marchează ca ascultat', 'Episodul a fost marcat ca ascultat.'],
    ['Descarcă toate', 'Marchează toate ca ascultate', 'Marchezi toate episoadele acestui podcast ca ascultate?',
      ' descărcări puse în coadă.', ' episoade marcate ca ascultate.',
      'Toate episoadele de ascultat sunt deja descărcate.', 'Toate episoadele sunt deja marcate ca ascultate.'],
  ],
  et: [
    ['Laadi alla', 'Märgi kuulatuks', 'Episood märgiti kuulatuks.'],
    ['Laadi kõik alla', 'Märgi kõik kuulatuks', 'Kas märkida kõik selle taskuhäälingu episoodid kuulatuks?',
      ' allalaadimist lisati järjekorda.', ' episoodi märgiti kuulatuks.',
      'Kõik kuulamata episoodid on juba alla laaditud.', 'Kõik episoodid on juba kuulatuks märgitud.'],
  ],
});
