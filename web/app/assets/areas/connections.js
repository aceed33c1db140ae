// Connections and exports: an outside service connected, verified, listed and changed
// (connections/service.js); the official command-line clients and the secure network
// (connections/clients.js); the plan, procedure and project-source saves (connections/exports.js).
// Each part runs its calls as page actions (page.act, page.call), so their replies are in the
// developer drawer and their outcomes in page.outcomes.
import { installClients, markup as clientsMarkup } from './connections/clients.js';
import { installExports, markup as exportsMarkup } from './connections/exports.js';
import { installService, markup as serviceMarkup } from './connections/service.js';

export const area = {
  id: 'connections',
  label: 'Connections and exports',
  markup: serviceMarkup + clientsMarkup + exportsMarkup,
  install(page) {
    installService(page);
    installClients(page);
    installExports(page);
    // The actions' outcomes under the name the end-to-end tests have read them by.
    return { connectionOutcomes: page.outcomes };
  },
};
